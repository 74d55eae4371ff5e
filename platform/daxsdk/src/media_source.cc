/*
 * Opens a URL or a pushed LiveStream through libavformat and sums up the result in MediaFacts.
 * Open and OpenLive both drop the previous medium, arm interrupt_ with the stop flag and the
 * deadline, create the context and hand over to Finish, which probes the streams and fills facts_.
 * libavformat polls InterruptCallback during blocking calls, and OpenFailure uses the mark it
 * leaves to tell a timeout from a cancel. For pushed data, ReadLive joins libavformat's reads to
 * LiveStream::Read.
 */
#include "media_source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "live_stream.h"

namespace velmora {

namespace {

constexpr int kLiveBufferSize = 32768;
constexpr const char* kNetworkTimeoutUs = "10000000";

constexpr std::chrono::milliseconds kDefaultOpenDeadline(30000);

int InterruptCallback(void* opaque) {
  auto* interrupt = static_cast<MediaSource::Interrupt*>(opaque);
  // The stop flag is tested first, so when both conditions hold the open counts as cancelled and
  // `expired` stays unset.
  if (interrupt->stop != nullptr && interrupt->stop->load()) return 1;
  if (std::chrono::steady_clock::now() >= interrupt->deadline) {
    interrupt->expired = true;
    return 1;
  }
  return 0;
}

int ReadLive(void* opaque, uint8_t* buffer, int size) {
  auto* source = static_cast<std::pair<LiveStream*, const std::atomic<bool>*>*>(opaque);
  // Stands in for a missing stop flag, because LiveStream::Read takes a reference and needs a real
  // object.
  static const std::atomic<bool> never{false};
  int n = source->first->Read(buffer, size, source->second != nullptr ? *source->second : never);
  if (n < 0) return AVERROR_EXIT;
  // libavformat expects AVERROR_EOF at the end of the data, not a count of 0.
  if (n == 0) return AVERROR_EOF;
  return n;
}

std::string SchemeOf(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return std::string();
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return std::string();
    }
  }
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

bool IsAllowedUrl(const std::string& url) {
  if (url.empty()) return false;
  const std::string scheme = SchemeOf(url);
  // A relative name such as "song.mp3" has no scheme either and is refused here.
  if (scheme.empty()) return url[0] == '/';  // a plain absolute path is a file
  return scheme == "file" || scheme == "http" || scheme == "https";
}

VelmoraError MediaSource::ErrorFromAv(int av_error) {
  switch (av_error) {
    case AVERROR(ENOENT):
    case AVERROR(ENOTDIR):
    case AVERROR(EISDIR):
    case AVERROR(EACCES):
      return DAXERR_NOT_FOUND_OBJECT;
    case AVERROR_EXIT:
      return DAXERR_CANCELLED;
    case AVERROR(ETIMEDOUT):
      return DAXERR_TIMEOUT;
    case AVERROR_INVALIDDATA:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_STREAM_NOT_FOUND:
      return DAXERR_CORRUPT;
    case AVERROR_PROTOCOL_NOT_FOUND:
      return DAXERR_NOT_SUPPORTED;
    case AVERROR_EOF:
      return DAXERR_END_OF_FILE;
    default:
      return DAXERR_NOT_CONNECTED;
  }
}

std::chrono::milliseconds MediaSource::OpenDeadline() {
  const char* text = std::getenv("DAXSDK_OPEN_DEADLINE_MS");
  if (text == nullptr) return kDefaultOpenDeadline;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // The whole text must be a positive number: "5000" gives 5 s, while "5s", "0" and "-1" fall back
  // to the default.
  if (end == text || *end != '\0' || value <= 0) return kDefaultOpenDeadline;
  return std::chrono::milliseconds(value);
}

VelmoraError MediaSource::OpenFailure(int av_error) const {
  // An interrupted call ends in AVERROR_EXIT for a stop and a deadline alike, which ErrorFromAv
  // maps to DAXERR_CANCELLED; the mark singles out the deadline.
  return interrupt_.expired ? DAXERR_TIMEOUT : ErrorFromAv(av_error);
}

MediaSource::~MediaSource() { Close(); }

void MediaSource::Close() {
  if (context_ != nullptr) {
    // Both pointers are taken first because avformat_close_input frees the context and nulls
    // context_. It leaves custom I/O to its creator, so that is freed below.
    AVIOContext* custom = live_ != nullptr ? context_->pb : nullptr;
    void* opaque = custom != nullptr ? custom->opaque : nullptr;
    avformat_close_input(&context_);
    if (custom != nullptr) {
      // Freed through the I/O context, not a remembered pointer, since libavformat may have
      // swapped the buffer for another.
      av_freep(&custom->buffer);
      avio_context_free(&custom);
      delete static_cast<std::pair<LiveStream*, const std::atomic<bool>*>*>(opaque);
    }
  }
  if (live_ != nullptr) {
    live_->Release();
    live_ = nullptr;
  }
  facts_ = MediaFacts();
}

VelmoraError MediaSource::Open(const std::string& url, const OpenSettings& settings) {
  // Closing before the URL check means that a refused URL also leaves the source empty.
  Close();
  if (!IsAllowedUrl(url)) return DAXERR_NOT_SUPPORTED;
  const std::string scheme = SchemeOf(url);
  const bool network = scheme == "http" || scheme == "https";

  // A fresh value clears `expired` from an earlier open, which would otherwise turn any failure of
  // this one into DAXERR_TIMEOUT.
  interrupt_ = Interrupt();
  interrupt_.stop = settings.stop;
  interrupt_.deadline = std::chrono::steady_clock::now() + OpenDeadline();
  context_ = avformat_alloc_context();
  if (context_ == nullptr) return DAXERR_OUT_OF_MEMORY;
  context_->interrupt_callback.callback = &InterruptCallback;
  context_->interrupt_callback.opaque = &interrupt_;

  AVDictionary* options = nullptr;
  // Nested protocols are limited too: an http URL cannot redirect into pipe:
  // or a local file.
  av_dict_set(&options, "protocol_whitelist",
              network ? "http,https,tcp,tls,httpproxy" : "file", 0);
  if (network) {
    av_dict_set(&options, "rw_timeout", kNetworkTimeoutUs, 0);
    av_dict_set(&options, "tls_verify", "1", 0);
    if (!settings.ca_file.empty()) av_dict_set(&options, "ca_file", settings.ca_file.c_str(), 0);
    if (!settings.proxy.empty()) av_dict_set(&options, "http_proxy", settings.proxy.c_str(), 0);
  }
  const int opened = avformat_open_input(&context_, url.c_str(), nullptr, &options);
  // avformat_open_input leaves the options it did not use in the dictionary, so it is freed on
  // success and failure alike.
  av_dict_free(&options);
  if (opened < 0) {
    context_ = nullptr;  // freed by libavformat on failure
    return OpenFailure(opened);
  }
  return Finish(settings);
}

VelmoraError MediaSource::OpenLive(LiveStream* stream, const OpenSettings& settings) {
  Close();
  if (stream == nullptr) return DAXERR_INVALID_ARG;
  // Held until the next Close, even when the open fails below.
  stream->AddRef();
  live_ = stream;
  interrupt_ = Interrupt();
  interrupt_.stop = settings.stop;
  interrupt_.deadline = std::chrono::steady_clock::now() + OpenDeadline();
  context_ = avformat_alloc_context();
  if (context_ == nullptr) return DAXERR_OUT_OF_MEMORY;
  context_->interrupt_callback.callback = &InterruptCallback;
  context_->interrupt_callback.opaque = &interrupt_;
  auto* opaque = new std::pair<LiveStream*, const std::atomic<bool>*>(stream, settings.stop);
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kLiveBufferSize));
  AVIOContext* io = buffer != nullptr
                        ? avio_alloc_context(buffer, kLiveBufferSize, 0, opaque, &ReadLive, nullptr, nullptr)
                        : nullptr;
  if (io == nullptr) {
    av_free(buffer);
    delete opaque;
    avformat_free_context(context_);
    context_ = nullptr;
    return DAXERR_OUT_OF_MEMORY;
  }
  context_->pb = io;
  context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  const std::string format = stream->Format();
  // An unknown name gives null as well, and libavformat then probes the data. The name is read
  // only here, so WriteFormat must come before OpenLive.
  const AVInputFormat* input = format.empty() ? nullptr : av_find_input_format(format.c_str());
  const int opened = avformat_open_input(&context_, nullptr, input, nullptr);
  // On failure libavformat frees the context but not the custom I/O, so the buffer, the I/O
  // context and the pair are freed here.
  if (opened < 0) {
    context_ = nullptr;
    av_freep(&io->buffer);
    avio_context_free(&io);
    delete opaque;
    return OpenFailure(opened);
  }
  return Finish(settings);
}

VelmoraError MediaSource::Finish(const OpenSettings& /*settings*/) {
  const int found = avformat_find_stream_info(context_, nullptr);
  if (found < 0) {
    VelmoraError error = OpenFailure(found);
    Close();
    return error;
  }
  if (interrupt_.expired) {
    // libavformat may end its probe early and still answer with what it has.
    Close();
    return DAXERR_TIMEOUT;
  }
  // The deadline bounds the open only; reading on has its per-read limit.
  interrupt_.deadline = std::chrono::steady_clock::time_point::max();
  facts_ = MediaFacts();
  for (unsigned i = 0; i < context_->nb_streams; ++i) {
    const AVCodecParameters* codec = context_->streams[i]->codecpar;
    if (codec->codec_type == AVMEDIA_TYPE_AUDIO) {
      // The first stream of a kind supplies the details, later ones are only counted: audio,
      // video, audio gives audio_index 0, video_index 1 and audio_streams 2.
      if (facts_.audio_index < 0) {
        facts_.audio_index = static_cast<int>(i);
        facts_.sample_rate = static_cast<uint32_t>(codec->sample_rate);
        facts_.channels = static_cast<uint32_t>(codec->ch_layout.nb_channels);
      }
      ++facts_.audio_streams;
    } else if (codec->codec_type == AVMEDIA_TYPE_VIDEO &&
               (context_->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      // Cover art in an MP3 is a picture, not video.
      if (facts_.video_index < 0) {
        facts_.video_index = static_cast<int>(i);
        facts_.width = static_cast<uint32_t>(codec->width);
        facts_.height = static_cast<uint32_t>(codec->height);
      }
      ++facts_.video_streams;
    }
  }
  if (context_->duration != AV_NOPTS_VALUE && context_->duration > 0) {
    // Converts from microseconds: 2,500,000 becomes 2.5 times VELMORA_TICKS_PER_SECOND. av_rescale
    // keeps the product from overflowing 64 bits.
    facts_.duration_ticks = av_rescale(context_->duration, VELMORA_TICKS_PER_SECOND, AV_TIME_BASE);
    facts_.duration_estimated = context_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  }
  // A rate that is unknown or too large for 32 bits becomes 0 instead of being cut off.
  facts_.bit_rate = context_->bit_rate > 0 && context_->bit_rate < UINT32_MAX
                        ? static_cast<uint32_t>(context_->bit_rate)
                        : 0;
  // Without a known duration the medium counts as not seekable, even if its I/O could seek.
  facts_.seekable = facts_.duration_ticks > 0 && context_->pb != nullptr &&
                    (context_->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
  const AVDictionaryEntry* tag = nullptr;
  while ((tag = av_dict_get(context_->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    facts_.tags.emplace_back(tag->key, tag->value);
  }
  return DAX_OK;
}

}  // namespace velmora
