/*
 * Keeps packet pointers in first-in, first-out order in an array whose length is a power of two,
 * so positions wrap with a mask. Entries are found from m_head and m_length alone, and no call
 * here changes a packet's reference count.
 */
#include "DaxIAP2PacketRing.h"

namespace {

constexpr uint32_t kIap2RingFirstCapacity = 8;

}  // namespace

VelmoraError DaxIAP2PacketRing::Append(DaxIAP2Packet* packet) {
  uint32_t capacity = m_slots.length();
  if (m_length == capacity) {
    uint32_t grown = capacity ? capacity * 2 : kIap2RingFirstCapacity;
    // Doubling 0x80000000 wraps to 0, which is caught here.
    if (grown <= capacity) return DAXERR_OUT_OF_MEMORY;
    DaxArray<DaxIAP2Packet*> larger;
    if (larger.resize(grown) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    // Reads through operator[] with the old head, which unrolls the entries to start at slot 0;
    // m_head may be reset only after that.
    for (uint32_t i = 0; i < m_length; ++i) larger[i] = (*this)[i];
    m_slots.swap(larger);
    m_head = 0;
  }
  m_slots[(m_head + m_length) & (m_slots.length() - 1)] = packet;
  ++m_length;
  return DAX_OK;
}

DaxIAP2Packet* DaxIAP2PacketRing::TakeFront() {
  DaxIAP2Packet* front = m_slots[m_head];
  m_head = (m_head + 1) & (m_slots.length() - 1);
  --m_length;
  return front;
}

void DaxIAP2PacketRing::DropFront(uint32_t count) {
  if (count > m_length) count = m_length;
  if (count == 0) return;
  m_head = (m_head + count) & (m_slots.length() - 1);
  m_length -= count;
}

void DaxIAP2PacketRing::RemoveAt(uint32_t index) {
  const uint32_t mask = m_slots.length() - 1;
  for (uint32_t i = index; i + 1 < m_length; ++i) m_slots[(m_head + i) & mask] = m_slots[(m_head + i + 1) & mask];
  --m_length;
}

void DaxIAP2PacketRing::Swap(DaxIAP2PacketRing& other) {
  m_slots.swap(other.m_slots);
  uint32_t head = m_head;
  m_head = other.m_head;
  other.m_head = head;
  uint32_t length = m_length;
  m_length = other.m_length;
  other.m_length = length;
}
