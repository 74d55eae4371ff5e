/*
 * Reads one audio channel of a device on a single thread and hands the bytes to the tracks that
 * enabled a stream. The first EnableStream starts the thread and waits for its channel, and the
 * last DisableStream ends and joins it. Formats, play status and the pool come in through the
 * Write methods, are kept here and are passed on to the tracks. m_mutex guards that shared state;
 * the thread lets it go only while it reads or waits. Create must succeed before other calls, and
 * Delete undoes it.
 */
#include "DaxIAPAudioReader.h"

#include <stdarg.h>
#include <stdio.h>

#include "DaxAtomic.h"
#include "DaxIAPSync.h"
#include "DaxIAPTransport.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kAudioReaderLogDescription = {"Velmora/iAP/device/audio", "DaxIAPAudioReader", 0};
const DaxLogEx::Logger s_audioReaderLog(kAudioReaderLogDescription);

// The state tells TerminateThread how to reach the thread. None means there is nothing to join,
// Running that the thread holds or waits for m_mutex, Reading that it is inside m_processor.Read()
// without the mutex, and Ended that ThreadProc is finished but not yet joined.
const uint32_t kThreadNone = 0;
const uint32_t kThreadRunning = 1;
const uint32_t kThreadReading = 2;
const uint32_t kThreadEnded = 3;

/// USB product ids whose audio channel behaves differently: 0x120A has its
/// channel from the start, both keep their rate across a format change.
const uint16_t kSpecialProductA = 0x1209;
const uint16_t kSpecialProductB = 0x120A;

/// Bit of the transport's state mask on which the device runs USB
/// device-mode audio: the channel then waits for the first format.
const uint32_t kStateMaskDeviceModeAudio = 2;

// At 4 bytes for a frame of 16-bit stereo, 6144 bytes hold 1536 frames.
const uint32_t kProcessorBuffers = 1;
const uint32_t kProcessorBufferBytes = 6144;

const char* PlayStateName(uint32_t state) {
  switch (state) {
    case 0:
      return "STOPPED";
    case 1:
      return "PLAYING";
    case 2:
      return "FFW";
    case 3:
      return "REW";
    case 4:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

/// The entry and exit trace lines of one operation at a given level. The
/// texts are formatted only when the logger admits the level.
class Trace {
 public:
  // Operations build their Trace before they lock m_mutex and unlock it before they return, so
  // their own entry and exit lines are written outside the lock. TerminateThread is the exception,
  // as its caller already holds the mutex.
  Trace(const void* self, const char* operation, int32_t level, const char* detail_format = nullptr, ...)
      : m_level(level), m_active(s_audioReaderLog.Admits(level)), m_message(nullptr), m_result(0) {
    if (!m_active) return;
    snprintf(m_text, sizeof m_text, "[0x%p]->%s()", self, operation);
    if (detail_format) {
      // vsnprintf cuts a detail that does not fit in 160 bytes, so a long one loses its end in the
      // log but cannot overrun.
      char detail[160];
      va_list args;
      va_start(args, detail_format);
      vsnprintf(detail, sizeof detail, detail_format, args);
      va_end(args);
      DAXLOG(s_audioReaderLog, m_level, "%s =>: %s", m_text, detail);
    } else {
      DAXLOG(s_audioReaderLog, m_level, "%s =>", m_text);
    }
  }
  ~Trace() {
    if (!m_active) return;
    if (m_message)
      DAXLOG(s_audioReaderLog, m_level, "%s <=: %e - %s", m_text, m_result, m_message);
    else
      DAXLOG(s_audioReaderLog, m_level, "%s <=: %e", m_text, m_result);
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  /// Records the result (and a message) for the exit line; returns result.
  VelmoraError Result(VelmoraError result, const char* message = nullptr) {
    m_result = result;
    // Just the pointer is kept and the destructor reads it, so the message has to outlive the
    // Trace; the callers pass string literals.
    m_message = message;
    return result;
  }

 private:
  int32_t m_level;
  bool m_active;
  const char* m_message;
  VelmoraError m_result;
  char m_text[64];
};

}  // namespace

// A status of -1 marks a mutex or condition that does not exist yet, and 0 one that does. The
// public methods test m_mutex_status first, so until Create has run they return
// DAXERR_NOT_AVAILABLE instead of locking an uninitialised mutex.
DaxIAPAudioReader::DaxIAPAudioReader(DaxIAPTransport* transport)
    : m_delete_count(0),
      m_transport(transport),
      m_mutex_status(-1),
      m_format_cond_status(-1),
      m_connect_cond_status(-1),
      m_tracks(1),
      m_streaming(1),
      m_streaming_count(0),
      m_pool(nullptr),
      m_special_device(0),
      m_product_id(0),
      m_stop_request(0),
      m_pending_rate(0),
      m_thread_state(kThreadNone),
      m_terminating(0),
      m_create_error(0),
      m_thread_result(0),
      m_channel_opened(0),
      m_audio(nullptr),
      m_priority(0) {
  DaxIAPPlayStatusInit(&m_play_status);
  DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", this);
}

DaxIAPAudioReader::~DaxIAPAudioReader() {
  Delete();
  DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", this);
  if (m_pool) m_pool->Release();
  m_pool = nullptr;
}

VelmoraError DaxIAPAudioReader::Create(int32_t priority) {
  // Setting the count back to 0 arms Delete again, so a reader can be created anew after a Delete,
  // and a Create that fails halfway can still be torn down.
  int32_t old = DaxInterlockedExchange(&m_delete_count, 0);
  DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create() count = %d", this, old);
  // An existing mutex counts as a failure, so Create on a reader that was not deleted is refused
  // with DAXERR_OUT_OF_MEMORY. Each later step runs only if the one before it worked, and the
  // status fields record what was made, so that Delete destroys exactly that.
  bool failed = m_mutex_status == 0;
  if (!failed) {
    m_mutex_status = DaxIAPCreateNormalMutex(&m_mutex) == 0 ? 0 : DAXERR_OUT_OF_MEMORY;
    failed = m_mutex_status != 0;
  }
  if (!failed && m_format_cond_status != 0) {
    m_format_cond_status = DaxIAPCreateMonotonicCond(&m_format_cond) == 0 ? 0 : DAXERR_OUT_OF_MEMORY;
    failed = m_format_cond_status != 0;
  }
  if (!failed && m_connect_cond_status != 0) {
    m_connect_cond_status = DaxIAPCreateMonotonicCond(&m_connect_cond) == 0 ? 0 : DAXERR_OUT_OF_MEMORY;
    failed = m_connect_cond_status != 0;
  }
  if (failed) {
    DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error creating threading resources: %e", this,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError err = m_processor.Create(kProcessorBuffers, kProcessorBufferBytes);
  if (err) {
    DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error creating DaxTransportAudioProcessor: %e", this, err);
    return err;
  }
  m_streaming_count = 0;
  ResetMediaType();
  m_stop_request = 0;
  m_pending_rate = 0;
  m_priority = priority;
  uint32_t protocol = 0;
  err = m_transport ? m_transport->GetParam_Protocol(&protocol) : DAXERR_NOT_AVAILABLE;
  if (err) {
    DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error reading transport protocol: %e", this, err);
    return err;
  }
  uint16_t product = 0;
  // A product id that cannot be read is no error: the device is then handled as an ordinary one,
  // whose channel the reader thread opens.
  if (protocol == CTLI_PROTOCOL_USB && m_transport->GetParam_USB_PID(&product) == DAX_OK) {
    m_product_id = product;
    m_special_device = (product == kSpecialProductA || product == kSpecialProductB) ? 1 : 0;
    if (product == kSpecialProductB) {
      // This product's channel is opened here and not on the thread. ThreadCreateAudio then finds
      // m_audio set and keeps it, which is why EnableStream accepts an existing channel for this
      // id alone.
      err = m_transport->CreateAudio(&m_audio);
      m_create_error = err == DAXERR_NOT_IMPLEMENTED ? DAXERR_NOT_HONOURED : err;
      if (err) {
        DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: CreateAudio returned %e", this, err);
        return m_create_error;
      }
    }
  }
  DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create() successful", this);
  return DAX_OK;
}

VelmoraError DaxIAPAudioReader::Delete() {
  // Only the call that finds 0 does the work. Later calls, the destructor's included, return
  // DAX_OK at once, even if the first one is still running on another thread.
  int32_t old = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() count = %d", this, old);
  if (old != 0) {
    DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", this);
    return DAX_OK;
  }
  if (m_mutex_status == 0) {
    pthread_mutex_lock(&m_mutex);
    // The thread is joined before anything it uses is cleared. The tracks get DAXERR_NOT_CONNECTED
    // next, while the list still holds them; after m_tracks.clear() nobody could be told.
    TerminateThread();
    WriteErrorToAll(DAXERR_NOT_CONNECTED);
    m_stop_request = 0;
    m_pending_rate = 0;
    m_thread_state = kThreadNone;
    memset(&m_play_status, 0, sizeof m_play_status);
    m_create_error = 0;
    m_thread_result = 0;
    m_audio = nullptr;
    m_play_status.now_playing_index = -1;
    m_special_device = 0;
    if (m_pool) {
      m_pool->Lock();
      m_pool->ResetItems();
      m_pool->Unlock();
      m_pool->Release();
      m_pool = nullptr;
    }
    m_streaming_count = 0;
    ResetMediaType();
    m_tracks.clear();
    m_streaming.clear();
    pthread_mutex_unlock(&m_mutex);
  }
  // No other call may still be using these objects, since destroying a mutex or condition in use
  // is undefined. The statuses go back to -1 afterwards, so later calls are turned away.
  if (m_connect_cond_status == 0) pthread_cond_destroy(&m_connect_cond);
  if (m_format_cond_status == 0) pthread_cond_destroy(&m_format_cond);
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  m_connect_cond_status = -1;
  m_format_cond_status = -1;
  m_mutex_status = -1;
  DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() returns", this);
  return DAX_OK;
}

VelmoraError DaxIAPAudioReader::Attach(IDaxVfsIAPTrack* track, uint32_t* count) {
  Trace trace(this, "Attach", DaxLogEx::LEVEL_INFO);
  if (!track || !count) return trace.Result(DAXERR_INVALID_ARG);
  if (m_mutex_status != 0) return trace.Result(DAXERR_NOT_AVAILABLE);
  pthread_mutex_lock(&m_mutex);
  VelmoraError result = DAX_OK;
  const char* message = nullptr;
  if (m_tracks.append(track) != DAX_OK) {
    result = DAXERR_OUT_OF_MEMORY;
    message = "Error appending track to total track list";
  } else if (m_streaming.append(nullptr) != DAX_OK) {
    // The two lists stay parallel.
    m_tracks.remove(m_tracks.length() - 1, 1);
    result = DAXERR_OUT_OF_MEMORY;
    message = "Error appending track to audio track list";
  } else {
    // A late track catches up on the last play status and pool here. The format is left out,
    // because EnableStream delivers it once the track wants audio.
    track->WritePlayStatus(m_play_status);
    if (m_pool) track->WritePool(m_pool);
    *count = m_tracks.length();
  }
  pthread_mutex_unlock(&m_mutex);
  return trace.Result(result, message);
}

VelmoraError DaxIAPAudioReader::Detach(IDaxVfsIAPTrack* track, uint32_t* count) {
  Trace trace(this, "Detach", DaxLogEx::LEVEL_INFO);
  if (!count) return trace.Result(DAXERR_INVALID_ARG);
  if (m_mutex_status != 0) return trace.Result(DAXERR_NOT_AVAILABLE);
  pthread_mutex_lock(&m_mutex);
  VelmoraError result = DAXERR_INVALID_ARG;
  const char* message = "Track could not be found in total tracks list";
  for (uint32_t i = 0; i < m_tracks.length(); ++i) {
    if (m_tracks[i] != track) continue;
    m_tracks.remove(i, 1);
    m_streaming.remove(i, 1);
    *count = m_tracks.length();
    result = DAX_OK;
    message = nullptr;
    break;
  }
  pthread_mutex_unlock(&m_mutex);
  return trace.Result(result, message);
}

// Clears the slot and the count together, so that m_streaming_count stays the number of enabled
// streams. DisableStream uses it as well as the failure paths of EnableStream. The caller holds
// m_mutex and passes a slot that is set.
void DaxIAPAudioReader::UndoEnable(uint32_t slot) {
  m_streaming[slot] = nullptr;
  --m_streaming_count;
}

VelmoraError DaxIAPAudioReader::EnableStream(IDaxVfsIAPTrack* track, uint32_t* count) {
  Trace trace(this, "EnableStream", DaxLogEx::LEVEL_INFO);
  if (!count) return trace.Result(DAXERR_INVALID_ARG);
  if (m_mutex_status != 0) return trace.Result(DAXERR_NOT_AVAILABLE);
  pthread_mutex_lock(&m_mutex);
  // The last stream's disable may be ending the thread: a new one starts
  // after it.
  while (m_terminating) pthread_cond_wait(&m_connect_cond, &m_mutex);
  // The list length stands for "not found"; a null track skips the search and ends up there too.
  uint32_t slot = m_tracks.length();
  for (uint32_t i = 0; track && i < m_tracks.length(); ++i) {
    if (m_tracks[i] == track) {
      slot = i;
      break;
    }
  }
  VelmoraError result = DAX_OK;
  const char* message = nullptr;
  if (slot == m_tracks.length()) {
    result = DAXERR_NOT_AVAILABLE;
  } else if (m_streaming[slot]) {
    result = DAXERR_NOT_AVAILABLE;
    message = "Audio stream already enabled";
  } else {
    // The slot is filled before the thread starts, so the first format or error the thread sends
    // already reaches this track. Each failure below has to take it back with UndoEnable.
    m_streaming[slot] = track;
    ++m_streaming_count;
    *count = m_streaming_count;
    if (m_thread_state == kThreadEnded) {
      // The thread ended by itself (read error, shutdown, channel failure):
      // this track would wait for audio that cannot come. It gets the end
      // result, and a new thread starts once every track has stopped.
      UndoEnable(slot);
      *count = m_streaming_count;
      result = m_thread_result ? m_thread_result : DAXERR_NOT_CONNECTED;
      message = "audio thread has ended";
    } else if (m_streaming_count > 1) {
      // The thread is already running for another stream, so this track only needs the current
      // format. If none is known yet, it comes later through WriteFormatToStreaming.
      if (FormatKnown()) track->WriteFormat(m_media.GetMediaType());
    } else if (m_audio && m_product_id != kSpecialProductB) {
      UndoEnable(slot);
      result = DAXERR_NOT_AVAILABLE;
      message = "Audio transport pointer already exists";
    } else {
      m_create_error = 0;
      m_thread_result = 0;
      m_channel_opened = m_audio ? 1 : 0;
      if (m_thread.init(&DaxIAPAudioReader::ThreadEntry, this, "DaxIAPAudioReader::ThreadProc()", m_priority) !=
          DAX_OK) {
        UndoEnable(slot);
        result = DAXERR_OUT_OF_MEMORY;
        message = "starting DaxIAPAudioReader::ThreadProc() as thread failed!";
      } else {
        // The new thread first locks m_mutex, which is held here, so it cannot set a later state
        // that this line would overwrite.
        m_thread_state = kThreadRunning;
        while (!m_audio && m_create_error == 0) pthread_cond_wait(&m_connect_cond, &m_mutex);
        // A channel that opened and already ended (the device shut it at
        // once) is no failed creation: the thread's end reaches the tracks
        // through WriteError.
        if (m_create_error && !m_channel_opened) {
          pthread_mutex_unlock(&m_mutex);
          m_thread.wait_thread();
          pthread_mutex_lock(&m_mutex);
          m_thread_state = kThreadNone;
          UndoEnable(slot);
          result = m_create_error;
          message = "creating audio connection failed!";
        } else if (FormatKnown()) {
          // A format that was pending when the thread started may already have been sent by its
          // first pass, so a track can get the same format twice.
          track->WriteFormat(m_media.GetMediaType());
        }
      }
    }
    *count = m_streaming_count;
  }
  pthread_mutex_unlock(&m_mutex);
  return trace.Result(result, message);
}

VelmoraError DaxIAPAudioReader::DisableStream(IDaxVfsIAPTrack* track, uint32_t* count, uint32_t unused) {
  (void)unused;
  Trace trace(this, "DisableStream", DaxLogEx::LEVEL_INFO);
  if (!count) return trace.Result(DAXERR_INVALID_ARG);
  if (m_mutex_status != 0) return trace.Result(DAXERR_NOT_AVAILABLE);
  pthread_mutex_lock(&m_mutex);
  VelmoraError result = DAXERR_NOT_AVAILABLE;
  for (uint32_t i = 0; track && i < m_tracks.length(); ++i) {
    if (m_tracks[i] != track || m_streaming[i] != track) continue;
    UndoEnable(i);
    *count = m_streaming_count;
    // TerminateThread lets m_mutex go while it joins, and the lists may change meanwhile. The slot
    // is therefore cleared and the count stored beforehand, and the loop ends without using i
    // again.
    if (m_streaming_count == 0) TerminateThread();
    result = DAX_OK;
    break;
  }
  pthread_mutex_unlock(&m_mutex);
  return trace.Result(result);
}

// Two channels of 16 bits make a block of 4 bytes, so a rate of 44100 gives 176400 bytes per
// second.
VelmoraError DaxIAPAudioReader::WritePcm16StereoFormat(uint32_t rate) {
  DaxMedia media;
  VelmoraMediaType* type = media.GetMediaType();
  type->major_type = 2;
  type->subtype = 0x1023;
  type->layout = 2;
  type->sample_rate = rate;
  type->channels = 2;
  type->channel_mask = 3;
  type->bits_per_sample = 16;
  type->sample_format = 3;
  type->block_align = 4;
  type->bytes_per_second = 4 * rate;
  return WriteMediaFormat(&media);
}

VelmoraError DaxIAPAudioReader::WriteMediaFormat(DaxMedia* media) {
  uint32_t rate = media ? media->GetMediaType()->sample_rate : 0;
  Trace trace(this, "WriteMediaFormat", DaxLogEx::LEVEL_INFO, "sample rate = %u", rate);
  if (!media) return trace.Result(DAXERR_INVALID_ARG);
  if (m_mutex_status != 0) return trace.Result(DAXERR_NOT_AVAILABLE);
  pthread_mutex_lock(&m_mutex);
  // The format is only stored here; the reader thread applies it to the channel at its next pass.
  // One written before the thread starts stays pending, and of several written between two passes
  // the last one counts. A rate of 0 leaves nothing pending, although the type is still copied.
  MediaTypeCopy(m_media.GetMediaType(), media->GetMediaType());
  m_pending_rate = rate;
  pthread_cond_signal(&m_format_cond);
  pthread_mutex_unlock(&m_mutex);
  return trace.Result(DAX_OK);
}

VelmoraError DaxIAPAudioReader::WritePlayStatus(const DaxIAPPlayStatus& status) {
  Trace trace(this, "WritePlayStatus", DaxLogEx::LEVEL_INFO, "%s id = %llu, ms = %u, index = %d of %u, speed = %u",
              PlayStateName(status.state), static_cast<unsigned long long>(status.track_id),
              static_cast<unsigned>(status.position_ms), static_cast<int>(status.now_playing_index),
              static_cast<unsigned>(status.now_playing_count), static_cast<unsigned>(status.speed));
  if (m_mutex_status != 0) return trace.Result(DAXERR_NOT_AVAILABLE);
  pthread_mutex_lock(&m_mutex);
  memcpy(&m_play_status, &status, sizeof m_play_status);
  // The tracks are called with m_mutex held, here and in the other Write methods, so a track that
  // calls back into a locking method of the reader would try to take the mutex a second time.
  for (uint32_t i = 0; i < m_tracks.length(); ++i) m_tracks[i]->WritePlayStatus(m_play_status);
  pthread_mutex_unlock(&m_mutex);
  return trace.Result(DAX_OK);
}

VelmoraError DaxIAPAudioReader::WritePool(IDaxPool* pool) {
  Trace trace(this, "WritePool", DaxLogEx::LEVEL_INFO);
  if (m_mutex_status != 0) return trace.Result(DAXERR_NOT_AVAILABLE);
  pthread_mutex_lock(&m_mutex);
  // The new reference is taken before the old one is dropped, so passing the pool already held
  // cannot release its last reference. Null is allowed: it drops the pool and tells the tracks.
  if (pool) pool->AddRef();
  if (m_pool) m_pool->Release();
  m_pool = pool;
  for (uint32_t i = 0; i < m_tracks.length(); ++i) m_tracks[i]->WritePool(m_pool);
  pthread_mutex_unlock(&m_mutex);
  return trace.Result(DAX_OK);
}

// Needs m_mutex held and returns with it held, but gives it up during the join, because the thread
// must lock it to finish. Callers cannot assume that the lists are unchanged afterwards.
void DaxIAPAudioReader::TerminateThread() {
  Trace trace(this, "TerminateThread", DaxLogEx::LEVEL_TRACE);
  switch (m_thread_state) {
    case kThreadReading:
      // A thread inside a read does not wait on m_format_cond, so a signal would not reach it; the
      // channel itself has to break off the read.
      if (m_audio) m_audio->Abort();
      break;
    case kThreadRunning:
      m_stop_request = 1;
      pthread_cond_signal(&m_format_cond);
      break;
    case kThreadEnded:
      // A thread that ended by itself still has to be joined, which happens below and returns the
      // state to None so that a new one can start.
      break;
    default:
      return;
  }
  // While the thread ends the mutex is let go: a stream enabled meanwhile
  // must wait for the end, not meet the ending thread's channel or result.
  m_terminating = 1;
  pthread_mutex_unlock(&m_mutex);
  m_thread.wait_thread();
  pthread_mutex_lock(&m_mutex);
  m_thread_state = kThreadNone;
  m_terminating = 0;
  pthread_cond_broadcast(&m_connect_cond);
}

int32_t DaxIAPAudioReader::ThreadEntry(void* self) { return static_cast<DaxIAPAudioReader*>(self)->ThreadProc(); }

VelmoraError DaxIAPAudioReader::ThreadProc() {
  DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadProc()", this);
  // The mutex stays held while the channel is created and is first released in ThreadLoop, or at
  // the end if creation failed. EnableStream thus wakes to a settled outcome.
  pthread_mutex_lock(&m_mutex);
  ThreadCreateAudio();
  VelmoraError result = m_create_error;
  if (m_create_error == 0) {
    result = ThreadLoop();
    m_stop_request = 0;
    if (m_transport && m_audio) m_transport->DeleteAudio(m_audio);
    m_audio = nullptr;
    // EnableStream waits while m_audio is null and m_create_error is 0. If the channel closes
    // before that waiter runs, only this nonzero error ends its wait, and m_channel_opened tells
    // it that creation had worked.
    m_create_error = DAXERR_NOT_CONNECTED;
    pthread_cond_broadcast(&m_connect_cond);
  }
  // Kept for EnableStream, which returns it to a track that comes after the thread has ended.
  m_thread_result = result;
  m_thread_state = kThreadEnded;
  pthread_mutex_unlock(&m_mutex);
  DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_INFO, "[0x%p]->ThreadProc() returned %e", this, result);
  return result;
}

void DaxIAPAudioReader::ThreadCreateAudio() {
  if (!m_audio) {
    VelmoraError err = m_transport ? m_transport->CreateAudio(&m_audio) : DAXERR_NOT_AVAILABLE;
    if (err) m_audio = nullptr;
    m_channel_opened = err ? 0 : 1;
    // Channel creation that is not implemented is reported to callers as DAXERR_NOT_HONOURED and,
    // unlike other failures, is not logged as an error.
    m_create_error = err == DAXERR_NOT_IMPLEMENTED ? DAXERR_NOT_HONOURED : err;
    if (err && err != DAXERR_NOT_IMPLEMENTED)
      DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadCreateAudio: CreateAudio returned %e", this, err);
  }
  pthread_cond_signal(&m_connect_cond);
}

// Changes the rate in m_media itself and sends the whole type to the channel. With a block of 4
// bytes, 48000 gives 192000 bytes per second, and 0 gives 0.
VelmoraError DaxIAPAudioReader::ApplySampleRate(uint32_t rate) {
  VelmoraMediaType* type = m_media.GetMediaType();
  type->sample_rate = rate;
  type->bytes_per_second = type->block_align * rate;
  return m_audio->SetAudioParams(&m_media);
}

VelmoraError DaxIAPAudioReader::ThreadLoop() {
  if (!m_audio) {
    DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadLoop() Audio transport pointer not set: %e", this,
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  const bool device_mode_audio = (m_transport->GetStateMask() & kStateMaskDeviceModeAudio) != 0;
  bool format_applied;
  if (device_mode_audio) {
    // The processor starts out as raw PCM with the other values 0, and no read happens until a
    // rate is pending.
    ctli_audio_params params = {CTLI_AUDIO_CONTAINER_RAW, CTLI_AUDIO_CODEC_PCM, 0, 0, 0, 0};
    m_processor.SetParams(&params);
    format_applied = false;
  } else {
    format_applied = FormatKnown();
  }
  m_processor.SetReadFunction(&DaxIAPAudioReader::ReadChannel, this);
  m_processor.SetWriteFunction(&DaxIAPAudioReader::WriteTracks, this);
  while (m_stop_request == 0) {
    if (m_pending_rate) {
      VelmoraError err = DAX_OK;
      // An ordinary device that already has a format is first set to rate 0 and then to the new
      // one: going from 44100 to 48000 sends 0, then 48000. The special products get 48000
      // directly.
      if (!m_special_device && format_applied) err = ApplySampleRate(0);
      if (err == DAX_OK) {
        uint32_t rate = m_pending_rate;
        m_pending_rate = 0;
        err = ApplySampleRate(rate);
      }
      if (err) {
        // The tracks would otherwise wait for audio that will not come.
        WriteErrorToAll(err);
        return err;
      }
      WriteFormatToStreaming();
      format_applied = true;
    } else if (!format_applied && device_mode_audio) {
      // The wait releases m_mutex so that WriteMediaFormat or TerminateThread can get in. Going
      // back to the loop's head checks both the stop request and the pending rate again, which
      // also covers a spurious wakeup.
      pthread_cond_wait(&m_format_cond, &m_mutex);
      continue;
    }
    // The state changes before the mutex is released, so TerminateThread sees Reading for as long
    // as the read may block and chooses Abort.
    m_thread_state = kThreadReading;
    pthread_mutex_unlock(&m_mutex);
    VelmoraError result = m_processor.Read();
    pthread_mutex_lock(&m_mutex);
    m_thread_state = kThreadRunning;
    switch (result) {
      case DAX_OK:
        // Outside device-mode audio, reading can begin before a format is known. Write is skipped
        // until one has been applied, so the tracks get no bytes they could not interpret.
        if (format_applied) m_processor.Write();
        break;
      case DAXERR_DISCONTINUITY:
        // A gap is passed on to the tracks but does not end the stream; the loop reads on.
        WriteErrorToAll(DAXERR_DISCONTINUITY);
        break;
      case DAXERR_AUDIO_PARAMS_CHANGED: {
        VelmoraError err = ThreadReadAudioParams();
        if (err) {
          WriteErrorToAll(err);
          return err;
        }
        format_applied = true;
        break;
      }
      case DAXERR_CANCELLED:
        // A cancelled read ends the loop without an error to the tracks, as a stop request does.
        // The other results that end it are written to all tracks first.
        return DAXERR_NOT_CONNECTED;
      case DAXERR_AUDIO_SHUTDOWN:
        DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadLoop() Audio implementation returned %e, shutting down",
               this, result);
        WriteErrorToAll(result);
        return result;
      default:
        WriteErrorToAll(result);
        return result;
    }
  }
  m_stop_request = 0;
  return DAXERR_NOT_CONNECTED;
}

VelmoraError DaxIAPAudioReader::ThreadReadAudioParams() {
  DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ThreadReadAudioParams", this);
  ctli_audio_params params;
  VelmoraError err = m_audio->GetAudioParams(&params);
  if (err) {
    DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ThreadReadAudioParams: GetAudioParams returned %e", this, err);
    return err;
  }
  VelmoraMediaType* type = m_media.GetMediaType();
  type->major_type = 2;
  switch (params.container) {
    case CTLI_AUDIO_CONTAINER_NONE:
      // Subtype 0 makes FormatKnown false again, so a stream enabled later is not given a stale
      // format.
      type->subtype = 0;
      return DAXERR_INVALID_ARG;
    case CTLI_AUDIO_CONTAINER_RAW: {
      // The codec number is the index, and 0 marks a codec that is refused: codec 2 gives 0x1002,
      // while codec 3 and anything from 8 up return DAXERR_INVALID_ARG.
      static const uint32_t kRawCodes[] = {0, 0x1023, 0x1002, 0, 0x1038, 0x1047, 0x1048, 0x1049};
      if (params.codec >= sizeof kRawCodes / sizeof kRawCodes[0] || kRawCodes[params.codec] == 0) {
        DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ThreadReadAudioParams: GetAudioParams() returned invalid codec for raw container", this);
        return DAXERR_INVALID_ARG;
      }
      type->subtype = kRawCodes[params.codec];
      break;
    }
    case CTLI_AUDIO_CONTAINER_ADTS:
    case CTLI_AUDIO_CONTAINER_LOAS:
    case CTLI_AUDIO_CONTAINER_MP4:
      if (params.codec != CTLI_AUDIO_CODEC_AAC) {
        DAXLOG(s_audioReaderLog, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ThreadReadAudioParams: GetAudioParams() returned invalid codec for %s container", this,
               DaxTransportHelper::ContainerToString(params.container));
        return DAXERR_INVALID_ARG;
      }
      type->major_type = 8;
      type->subtype = 0x101A;
      break;
    default:
      break;
  }
  static const uint32_t kLayouts[] = {0, 3, 5};
  // The layout is an index too: 1 becomes 3 and 2 becomes 5, while 3 and above are refused before
  // the table is read.
  if (params.sample_layout >= sizeof kLayouts / sizeof kLayouts[0]) return DAXERR_INVALID_REQUEST;
  type->sample_format = kLayouts[params.sample_layout];
  // A value the channel reports as 0 keeps what m_media already holds. With 2 channels and 16 bits
  // kept and a reported rate of 48000, the block is 2 * 16 / 8 = 4 bytes and the byte rate 192000.
  if (params.sample_rate) type->sample_rate = params.sample_rate;
  if (params.channels) type->channels = params.channels;
  if (params.bits_per_sample) type->bits_per_sample = params.bits_per_sample;
  type->block_align = type->channels * type->bits_per_sample / 8;
  type->bytes_per_second = type->block_align * type->sample_rate;
  WriteFormatToStreaming();
  m_processor.SetParams(&params);
  return DAX_OK;
}

VelmoraError DaxIAPAudioReader::ReadChannel(void* self, void* buffer, size_t size, size_t* received) {
  // m_audio changes only on the reader thread, which is the caller.
  return static_cast<DaxIAPAudioReader*>(self)->m_audio->Recv(buffer, size, received);
}

// Runs on the reader thread inside m_processor.Write(), with m_mutex held, so the slots cannot
// change during the loop. It returns 1 if a stream is enabled, and 0 if none is or the data is
// empty.
int32_t DaxIAPAudioReader::WriteTracks(void* self, const uint8_t* data, size_t size) {
  DaxIAPAudioReader* reader = static_cast<DaxIAPAudioReader*>(self);
  if (size == 0) return 0;
  for (uint32_t i = 0; i < reader->m_streaming.length(); ++i) {
    if (reader->m_streaming[i]) reader->m_streaming[i]->Write(data, size);
  }
  return reader->m_streaming_count != 0 ? 1 : 0;
}

// Sets 16-bit stereo with no rate. Subtype 0 is what FormatKnown takes as "no format yet", while
// the channel and bit values serve as defaults for parameters the channel later reports as 0.
void DaxIAPAudioReader::ResetMediaType() {
  VelmoraMediaType* type = m_media.GetMediaType();
  MediaTypeInit(type);
  type->major_type = 2;
  type->subtype = 0;
  type->layout = 2;
  type->sample_rate = 0;
  type->channels = 2;
  type->channel_mask = 3;
  type->bits_per_sample = 16;
  type->sample_format = 3;
  type->block_align = 4;
  type->bytes_per_second = 0;
}

bool DaxIAPAudioReader::FormatKnown() const { return m_media.GetMediaType()->subtype != 0; }

// Errors go to every attached track, enabled or not, whereas formats and audio go only to the
// enabled ones. The caller holds m_mutex.
void DaxIAPAudioReader::WriteErrorToAll(VelmoraError error) {
  for (uint32_t i = 0; i < m_tracks.length(); ++i) m_tracks[i]->WriteError(error);
}

void DaxIAPAudioReader::WriteFormatToStreaming() {
  for (uint32_t i = 0; i < m_streaming.length(); ++i) {
    if (m_streaming[i]) m_streaming[i]->WriteFormat(m_media.GetMediaType());
  }
}
