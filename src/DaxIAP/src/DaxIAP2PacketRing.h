#ifndef DAX_IAP2_PACKET_RING_H
#define DAX_IAP2_PACKET_RING_H

#include <stdint.h>

#include "DaxArray.h"
#include "DaxIAP2Packet.h"

/// A queue of packet pointers in a ring: appending at the back and taking
/// from the front cost the same whatever the length, so a long pend queue
/// never shifts its entries. The ring holds pointers only: whoever puts a
/// packet in owns the reference that goes with it. No lock of its own.
class DaxIAP2PacketRing {
 public:
  DaxIAP2PacketRing() {}
  DaxIAP2PacketRing(const DaxIAP2PacketRing&) = delete;
  DaxIAP2PacketRing& operator=(const DaxIAP2PacketRing&) = delete;

  uint32_t length() const { return m_length; }
  /// The index-th entry from the front (index below length).
  DaxIAP2Packet* operator[](uint32_t index) const { return m_slots[(m_head + index) & (m_slots.length() - 1)]; }
  /// Appends packet at the back: 0, or 12 when the ring cannot grow (the
  /// entries stay as they were).
  VelmoraError Append(DaxIAP2Packet* packet);
  /// Takes the front entry (the ring not empty).
  DaxIAP2Packet* TakeFront();
  /// Removes count entries from the front (at most length).
  void DropFront(uint32_t count);
  /// Removes the index-th entry, keeping the order of the others.
  void RemoveAt(uint32_t index);
  /// Forgets every entry; the storage stays for the next ones.
  void Clear() {
    m_head = 0;
    m_length = 0;
  }
  /// Exchanges entries and storage with other.
  void Swap(DaxIAP2PacketRing& other);

 private:
  DaxArray<DaxIAP2Packet*> m_slots;  ///< a power of two long, or empty
  uint32_t m_head = 0;
  uint32_t m_length = 0;
};

#endif  // DAX_IAP2_PACKET_RING_H
