// Text and buffer utilities of the service.
#pragma once

#include <cstddef>
#include <string>

namespace kipc {
class Interface;
}

class MlUtils {
 public:
  virtual ~MlUtils() {}
  // The process's utilities object, created on first use.
  static MlUtils* getInstance();

  // "0x" and the value in lower-case hexadecimal (negative values as their
  // 32-bit two's complement).
  std::string int_to_hex(int value);
  // '0'-'9', 'A'-'F', 'a'-'f' to 0-15; anything else 0.
  int char2int(char c);
  // Pairs of hexadecimal digits to bytes, high digit first. A null or
  // odd-length text, or one whose bytes do not fit in `capacity`, leaves
  // `length` unchanged and writes nothing.
  void hexa_to_binary(char const* text, int& length, unsigned char* out, std::size_t capacity);
  // Empties `dst`, then appends at most size - 1 characters of `src` (none
  // for a null `src`); always terminated when size > 0.
  char* xstrncpy(char* dst, char const* src, unsigned long size);

  // The number that base-16 parsing of `text` gives, cut to 32 bits; 0 for
  // a null text.
  static int hexToInt(const char* text);
  // Sleeps `ms` milliseconds divided by the test time scale
  // (MIRRORLINK_TIME_SCALE; unset, the full time).
  static void sleepMs(long ms);
  // The process is stopping (SIGTERM or SIGINT, from the signal thread):
  // start-up's retries give up and their pauses end at once, so a stop is
  // never kept waiting for a neighbour that is not there. Once only; any
  // thread.
  static void requestStop();
  static bool stopRequested();
  // As sleepMs, but ends early when a stop is requested: false when it was.
  static bool sleepUnlessStopping(long ms);
  // Sends the id-prefixed form of a kernel IPC message: u32 `id` (little
  // endian), then at most 4092 bytes of `data`, from a 4096-byte buffer.
  // The driver's result, or -1 without an endpoint.
  static int sendWithId(kipc::Interface* endpoint, unsigned long dst, int id, const char* data, unsigned int len);
  // The gate of the kernel IPC endpoint that the peers' senders hold a
  // pointer to. A sender holds it from reading its pointer to the end of
  // send_pkt, any number at once; the endpoint's owner holds it alone while
  // it sets or clears those pointers, so clearing them waits for a send in
  // progress and the endpoint may be freed once they are cleared. An owner
  // waiting keeps new sends out, so a busy sender cannot hold the close off.
  // Sends do not nest.
  class EndpointGate {
   public:
    enum Holder { kSender, kOwner };
    explicit EndpointGate(Holder holder);
    ~EndpointGate();
    EndpointGate(const EndpointGate&) = delete;
    EndpointGate& operator=(const EndpointGate&) = delete;

   private:
    Holder m_holder;
  };

 private:
  static MlUtils* m_pStateInstance;
};
