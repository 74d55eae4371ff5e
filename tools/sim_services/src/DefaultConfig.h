// The built-in configuration of the simulator.
#ifndef HEADUNIT_SIM_DEFAULT_CONFIG_H
#define HEADUNIT_SIM_DEFAULT_CONFIG_H

namespace sim {

/// The text of headunit_sim.json as shipped: the five services of the head
/// unit that browser_service uses, on their usual ports.
const char* defaultConfig();

}  // namespace sim

#endif
