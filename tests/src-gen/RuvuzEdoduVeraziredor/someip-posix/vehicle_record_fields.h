// The fifteen fields of the four vehicle services with their record types,
// in the order the fuzz targets' first byte picks them by (their seed files
// rely on it): VEHICLE_RECORD_FIELDS(X) calls X("<service>.<field>", Record)
// for each.
#pragma once

#include "drn/services/gnss/gnss_types.h"
#include "drn/services/odometry/odometry_types.h"
#include "drn/services/positioning/positioning_types.h"
#include "drn/services/powertrain/powertrain_types.h"

// Rows are joined without a separator, so X has to bring its own: the notification fuzzer expands
// each row to "Decode<Record>," and gets an array initializer. The leading :: lets the list expand
// in any namespace, and the full qualification keeps the two DT_positions_struct types apart. Row
// order is the index, counted from 0, so inserting or moving a row changes what existing seeds
// decode. Appending one changes the modulo too: byte 20 picks row 5, odometry.pose2D, with fifteen
// rows, but row 4, odometry.velocities, with sixteen.
#define VEHICLE_RECORD_FIELDS(X)                                                                          \
  X("gnss.positions", ::drn::services::gnss::DT_positions_struct)                                         \
  X("gnss.posGnssSatInfos", ::drn::services::gnss::DT_posGnssSatInfos_struct)                             \
  X("gnss.positionsQuality", ::drn::services::gnss::DT_positionsQuality_struct)                           \
  X("odometry.speeds", ::drn::services::odometry::DT_speeds_struct)                                       \
  X("odometry.velocities", ::drn::services::odometry::DT_velocities_struct)                               \
  X("odometry.pose2D", ::drn::services::odometry::DT_pose2D_struct)                                       \
  X("odometry.additionalVehicleMotionInformations",                                                       \
    ::drn::services::odometry::DT_additionalVehicleMotionInformations_struct)                             \
  X("odometry.wheelCorrections", ::drn::services::odometry::DT_wheelCorrections_struct)                   \
  X("odometry.accelerations", ::drn::services::odometry::DT_accelerations_struct)                         \
  X("odometry.angularRates", ::drn::services::odometry::DT_angularRates_struct)                           \
  X("positioning.positions", ::drn::services::positioning::DT_positions_struct)                           \
  X("positioning.posMapInfo", ::drn::services::positioning::DT_posMapInfo_struct)                         \
  X("powertrain.notifications", ::drn::services::powertrain::DT_notifications_struct)                     \
  X("powertrain.displayValues", ::drn::services::powertrain::DT_displayValues_struct)                     \
  X("powertrain.status", ::drn::services::powertrain::DT_status_struct)
