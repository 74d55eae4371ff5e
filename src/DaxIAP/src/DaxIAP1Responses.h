#ifndef DAX_IAP1_RESPONSES_H
#define DAX_IAP1_RESPONSES_H

#include <stdint.h>

#include "DaxArray.h"
#include "DaxIAP1Cmd.h"
#include "DaxString.h"
#include "IAP1TrackInfo.h"
#include "IDaxPool.h"

class DaxIAP1;

/// The command id an acknowledgement answers, or 0xFFFFFFFF when packet is
/// no acknowledgement of its lingo (General 0x02, Display Remote 0x00,
/// Digital Audio 0x01, Location 0x80 with 2 payload bytes; Extended 0x0001
/// with 3). *status (may be null) receives payload byte 0.
uint32_t GetAckedCommand(const DaxIAP1Cmd* packet, uint32_t* status);
/// The text of an acknowledgement status ("Success (OK)" ... "Reserved").
const char* ack_status_text(uint32_t status);
/// One error-level line "[object]->name: returned status s: text", for
/// every status, 0 included: the device's refusals are always worth a line.
void print_ack_error(const void* object, const char* name, uint32_t status);

/// What GetIndexedPlayingTrackInfo fills, by information type.
struct IAP1ArtworkCount {
  uint16_t format_id;
  uint16_t count;
};
struct IAP1IndexedTrackInfo {
  IAP1IndexedTrackInfo() : capabilities(0), length_ms(0) {}
  uint32_t capabilities;                 ///< type 0
  uint32_t length_ms;                    ///< type 0
  DaxString text5;                       ///< type 5
  DaxString text6;                       ///< type 6
  DaxArray<IAP1ArtworkCount> artwork;    ///< type 7
};

/// A run of tracks whose database information goes into a metapool.
struct IAP1TrackInfosRequest {
  uint32_t pass;         ///< the browse pass asking (handed to DecodeTrackInfos)
  uint32_t mask;         ///< track-information mask, in wire form
  uint32_t first_index;  ///< zero-based
  uint32_t count;
  IDaxPool* pool;        ///< lent; receives the tracks, VFS index and count
};

/// The shared frame of the answer handlers of the engine's asynchronous
/// requests: each knows the command it answers, reads the answer packet
/// that the link stored in its command, writes the caller's outputs and
/// completes the caller once (on the link's receive thread).
class DaxIAP1CommandResponse : public DaxIAP1Response {
 protected:
  /// class_name for log lines; word names the command in the
  /// unexpected-answer line; command the request's command id.
  DaxIAP1CommandResponse(const DaxSharedRef<DaxIAPResponse>& completion, const char* class_name, const char* word,
                         uint32_t command);
  /// The answer packet (never null while OnCommandResponse runs).
  const DaxIAP1Cmd* Answer() const { return Command(); }
  /// Whether the answer acknowledges this class's command; *status its status.
  bool AcksOwnCommand(uint32_t* status) const;
  /// Whether the answer is command `answer` of the request's lingo.
  bool IsAnswer(uint32_t answer) const;
  /// Logs the unexpected answer and completes with 10.
  void Unexpected(const DaxSharedRef<DaxIAPResponse>& completion, const char* log_name = nullptr);
  /// print_ack_error with this class's name.
  void AckError(uint32_t status) const { print_ack_error(this, m_class_name, status); }

  const char* m_class_name;
  const char* m_word;
  uint32_t m_command;
};

/// A set or select request that only an acknowledgement of its own command
/// answers: status 0 → Accepted() then 0, else print_ack_error and 17.
class DaxIAP1AckResponse : public DaxIAP1CommandResponse {
 protected:
  DaxIAP1AckResponse(const DaxSharedRef<DaxIAPResponse>& completion, const char* class_name, const char* word,
                     uint32_t command)
      : DaxIAP1CommandResponse(completion, class_name, word, command) {}
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;
  /// The side effect of an accepted request (before the completion).
  virtual void Accepted() {}
};

class ResetDBSelectionResponse final : public DaxIAP1AckResponse {
 public:
  explicit ResetDBSelectionResponse(const DaxSharedRef<DaxIAPResponse>& c)
      : DaxIAP1AckResponse(c, "ResetDBSelectionResponse", "ResetDBSelection", 0x0016) {}
};
class SetiPodStateInfoResponse final : public DaxIAP1AckResponse {
 public:
  explicit SetiPodStateInfoResponse(const DaxSharedRef<DaxIAPResponse>& c)
      : DaxIAP1AckResponse(c, "SetiPodStateInfoResponse", "SetiPodStateInfo", 0x0E) {}
};
class SetRepeatResponse final : public DaxIAP1AckResponse {
 public:
  explicit SetRepeatResponse(const DaxSharedRef<DaxIAPResponse>& c)
      : DaxIAP1AckResponse(c, "SetRepeatResponse", "SetRepeat", 0x0031) {}
};
class SetShuffleResponse final : public DaxIAP1AckResponse {
 public:
  explicit SetShuffleResponse(const DaxSharedRef<DaxIAPResponse>& c)
      : DaxIAP1AckResponse(c, "SetShuffleResponse", "SetShuffle", 0x002E) {}
};
class SetAudiobookSpeedResponse final : public DaxIAP1AckResponse {
 public:
  explicit SetAudiobookSpeedResponse(const DaxSharedRef<DaxIAPResponse>& c)
      : DaxIAP1AckResponse(c, "SetAudiobookSpeedResponse", "SetAudiobookSpeed", 0x000B) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;
};
class PlayPreparedUIDListResponse final : public DaxIAP1AckResponse {
 public:
  explicit PlayPreparedUIDListResponse(const DaxSharedRef<DaxIAPResponse>& c)
      : DaxIAP1AckResponse(c, "PlayPreparedUIDListResponse", "PlayPreparedUIDList", 0x004B) {}
};

/// Arms the track-change detector after the selection of the top level
/// (depth 2, last element 5) on the products that need it.
class ResetDBSelectionHierarchyResponse final : public DaxIAP1AckResponse {
 public:
  ResetDBSelectionHierarchyResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxIAP1* engine, uint32_t depth,
                                    uint32_t last)
      : DaxIAP1AckResponse(c, "ResetDBSelectionHierarchyResponse", "ResetDBSelectionHierarchy", 0x003B),
        m_engine(engine), m_depth(depth), m_last(last) {}

 protected:
  void Accepted() override;

 private:
  DaxIAP1* m_engine;
  uint32_t m_depth;
  uint32_t m_last;
};
class SelectDBRecordResponse final : public DaxIAP1AckResponse {
 public:
  SelectDBRecordResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxIAP1* engine, uint8_t category, uint32_t depth)
      : DaxIAP1AckResponse(c, "SelectDBRecordResponse", "SelectDBRecord", 0x0017),
        m_engine(engine), m_category(category), m_depth(depth) {}

 protected:
  void Accepted() override;

 private:
  DaxIAP1* m_engine;
  uint8_t m_category;
  uint32_t m_depth;
};
class PlayCurrentSelectionResponse final : public DaxIAP1AckResponse {
 public:
  PlayCurrentSelectionResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxIAP1* engine)
      : DaxIAP1AckResponse(c, "PlayCurrentSelectionResponse", "PlayCurrentSelection", 0x0028), m_engine(engine) {}

 protected:
  void Accepted() override;

 private:
  DaxIAP1* m_engine;
};
class SetCurrentPlayingTrackResponse final : public DaxIAP1AckResponse {
 public:
  SetCurrentPlayingTrackResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxIAP1* engine)
      : DaxIAP1AckResponse(c, "SetCurrentPlayingTrackResponse", "SetCurrentPlayingTrack", 0x0037), m_engine(engine) {}

 protected:
  void Accepted() override;

 private:
  DaxIAP1* m_engine;
};

/// PlayControl's answer: accepted (play status refreshed, 0), or code 14
/// refused (163); otherwise the derived class decides.
class DaxIAP1PlayControlBase : public DaxIAP1CommandResponse {
 protected:
  DaxIAP1PlayControlBase(const DaxSharedRef<DaxIAPResponse>& c, const char* class_name, const char* word,
                         DaxIAP1* engine, uint8_t code)
      : DaxIAP1CommandResponse(c, class_name, word, 0x0029), m_engine(engine), m_code(code) {}
  /// True when the answer settled the request (the caller completed);
  /// else *status is the refusal's status.
  bool Settled(const DaxSharedRef<DaxIAPResponse>& completion, uint32_t* status);

  DaxIAP1* m_engine;
  uint8_t m_code;
};

/// PlayControl: a refused next/previous-track code (8, 9) goes again as the
/// old code (3, 4) with an OldPlayControlResponse that completes the caller.
class PlayControlResponse final : public DaxIAP1PlayControlBase {
 public:
  PlayControlResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxIAP1* engine, uint8_t code, uint32_t timeout_ms)
      : DaxIAP1PlayControlBase(c, "PlayControlResponse", "PlayControl", engine, code), m_timeout(timeout_ms) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;

 private:
  uint32_t m_timeout;
};
class OldPlayControlResponse final : public DaxIAP1PlayControlBase {
 public:
  OldPlayControlResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxIAP1* engine, uint8_t code)
      : DaxIAP1PlayControlBase(c, "OldPlayControlResponse", "(Old)PlayControl", engine, code) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;
};

class GetNumberDBRecordsResponse final : public DaxIAP1CommandResponse {
 public:
  GetNumberDBRecordsResponse(const DaxSharedRef<DaxIAPResponse>& c, uint32_t* count, uint16_t product_id)
      : DaxIAP1CommandResponse(c, "GetNumberDBRecordsResponse", "GetNumberCategorizedDBRecords", 0x0018),
        m_count(count), m_product_id(product_id) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;

 private:
  uint32_t* m_count;
  uint16_t m_product_id;
};

/// The names of a run of records, the array sized to the records asked.
class RetrieveDBRecordsResponse final : public DaxIAP1CommandResponse {
 public:
  /// names receives the wanted records' names as they stand in the
  /// answer: it grows with what the device sent, never with what was asked.
  RetrieveDBRecordsResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxArray<DaxString>* names, uint32_t wanted)
      : DaxIAP1CommandResponse(c, "RetrieveDBRecordsResponse", "RetrieveCategorizedDBRecords", 0x001A),
        m_names(names),
        m_wanted(wanted) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;

 private:
  DaxArray<DaxString>* m_names;
  uint32_t m_wanted;
};

/// Track information of one UID, database or now-playing index.
class DaxIAP1TrackInfoResponse : public DaxIAP1CommandResponse {
 protected:
  DaxIAP1TrackInfoResponse(const DaxSharedRef<DaxIAPResponse>& c, const char* class_name, const char* word,
                           uint32_t command, DaxArray<IAP1TrackInfo>* records)
      : DaxIAP1CommandResponse(c, class_name, word, command), m_records(records) {}
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;
  /// The result of an error acknowledgement (after print_ack_error).
  virtual VelmoraError RefusalResult(uint32_t) const { return DAXERR_INVALID_REQUEST; }

 private:
  DaxArray<IAP1TrackInfo>* m_records;
};
class GetUIDTrackInfoResponse final : public DaxIAP1TrackInfoResponse {
 public:
  GetUIDTrackInfoResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxArray<IAP1TrackInfo>* records)
      : DaxIAP1TrackInfoResponse(c, "GetUIDTrackInfoResponse", "GetUIDTrackInfo", 0x003E, records) {}
};
class GetDBTrackInfoResponse final : public DaxIAP1TrackInfoResponse {
 public:
  GetDBTrackInfoResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxArray<IAP1TrackInfo>* records)
      : DaxIAP1TrackInfoResponse(c, "GetDBTrackInfoResponse", "GetDBTrackInfo", 0x0040, records) {}
};
class GetPBTrackInfoResponse final : public DaxIAP1TrackInfoResponse {
 public:
  GetPBTrackInfoResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxArray<IAP1TrackInfo>* records)
      : DaxIAP1TrackInfoResponse(c, "GetPBTrackInfoResponse", "GetPBTrackInfo", 0x0042, records) {}

 protected:
  VelmoraError RefusalResult(uint32_t status) const override {
    return status == 4 ? DAXERR_INVALID_ARG : DAXERR_INVALID_REQUEST;
  }
};
class GetDBTrackInfosResponse final : public DaxIAP1CommandResponse {
 public:
  GetDBTrackInfosResponse(const DaxSharedRef<DaxIAPResponse>& c, IAP1TrackInfosRequest* request)
      : DaxIAP1CommandResponse(c, "GetDBTrackInfosResponse", "GetDBTrackInfo", 0x0040), m_request(request) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;

 private:
  IAP1TrackInfosRequest* m_request;
};
class GetPBTrackTitlesResponse final : public DaxIAP1CommandResponse {
 public:
  GetPBTrackTitlesResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxArray<DaxString>* titles,
                           DaxArray<uint64_t>* uids)
      : DaxIAP1CommandResponse(c, "GetPBTrackTitlesResponse", "GetPBTrackInfo", 0x0042), m_titles(titles),
        m_uids(uids) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;

 private:
  DaxArray<DaxString>* m_titles;
  DaxArray<uint64_t>* m_uids;
};

class GetIndexedPlayingTrackInfoResponse final : public DaxIAP1CommandResponse {
 public:
  GetIndexedPlayingTrackInfoResponse(const DaxSharedRef<DaxIAPResponse>& c, uint32_t type,
                                     IAP1IndexedTrackInfo* record)
      : DaxIAP1CommandResponse(c, "GetIndexedPlayingTrackInfoResponse", "GetIndexedPlayingTrackInfo", 0x000C),
        m_type(type), m_record(record) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;

 private:
  uint32_t m_type;
  IAP1IndexedTrackInfo* m_record;
};
/// Title, artist or album name of a now-playing index (the answer whole).
class DaxIAP1IndexedNameResponse : public DaxIAP1CommandResponse {
 protected:
  DaxIAP1IndexedNameResponse(const DaxSharedRef<DaxIAPResponse>& c, const char* class_name, const char* word,
                             uint32_t command, DaxString* name)
      : DaxIAP1CommandResponse(c, class_name, word, command), m_name(name) {}
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;

 private:
  DaxString* m_name;
};
class GetIndexedPlayingTrackTitleResponse final : public DaxIAP1IndexedNameResponse {
 public:
  GetIndexedPlayingTrackTitleResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxString* name)
      : DaxIAP1IndexedNameResponse(c, "GetIndexedPlayingTrackTitleResponse", "GetIndexedPlayingTrackTitle", 0x0020,
                                   name) {}
};
class GetIndexedPlayingTrackArtistNameResponse final : public DaxIAP1IndexedNameResponse {
 public:
  GetIndexedPlayingTrackArtistNameResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxString* name)
      : DaxIAP1IndexedNameResponse(c, "GetIndexedPlayingTrackArtistNameResponse", "GetIndexedPlayingTrackArtistName",
                                   0x0022, name) {}
};
class GetIndexedPlayingTrackAlbumNameResponse final : public DaxIAP1IndexedNameResponse {
 public:
  GetIndexedPlayingTrackAlbumNameResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxString* name)
      : DaxIAP1IndexedNameResponse(c, "GetIndexedPlayingTrackAlbumNameResponse", "GetIndexedPlayingTrackAlbumName",
                                   0x0024, name) {}
};

/// Artwork: the answer's payload is handed over whole (swapped, not copied).
class DaxIAP1ArtworkResponse : public DaxIAP1CommandResponse {
 protected:
  DaxIAP1ArtworkResponse(const DaxSharedRef<DaxIAPResponse>& c, const char* class_name, const char* word,
                         uint32_t command, DaxArray<uint8_t>* out)
      : DaxIAP1CommandResponse(c, class_name, word, command), m_out(out) {}
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;

 private:
  DaxArray<uint8_t>* m_out;
};
class GetTrackArtworkResponse final : public DaxIAP1ArtworkResponse {
 public:
  GetTrackArtworkResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxArray<uint8_t>* out)
      : DaxIAP1ArtworkResponse(c, "GetTrackArtworkResponse", "GetTrackArtworkData", 0x0010, out) {}
};
class GetArtworkResponse final : public DaxIAP1ArtworkResponse {
 public:
  GetArtworkResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxArray<uint8_t>* out)
      : DaxIAP1ArtworkResponse(c, "GetArtworkResponse", "GetArtworkData", 0x004E, out) {}
};

class GetPlaylistInfoResponse final : public DaxIAP1CommandResponse {
 public:
  GetPlaylistInfoResponse(const DaxSharedRef<DaxIAPResponse>& c, uint8_t* out)
      : DaxIAP1CommandResponse(c, "GetPlaylistInfoResponse", "GetPlaylistInfo", 0x0048), m_out(out) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;

 private:
  uint8_t* m_out;
};

/// One section of a UID list (or the single empty-list request): 39 while
/// sections follow, 0 after the last.
class PrepareUIDListResponse final : public DaxIAP1CommandResponse {
 public:
  PrepareUIDListResponse(const DaxSharedRef<DaxIAPResponse>& c, int32_t* uid_offset, uint32_t* section,
                         uint32_t* remaining, uint32_t section_uids, uint32_t last_section)
      : DaxIAP1CommandResponse(c, "PrepareUIDListResponse", "PrepareUIDList", 0x004A), m_uid_offset(uid_offset),
        m_section(section), m_remaining(remaining), m_section_uids(section_uids), m_last_section(last_section) {}

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;

 private:
  int32_t* m_uid_offset;
  uint32_t* m_section;
  uint32_t* m_remaining;
  uint32_t m_section_uids;
  uint32_t m_last_section;
};

/// RequestApplicationLaunch; a launch the device calls a bad parameter goes
/// once more (payload byte 2 set) when the caller allowed it.
class RequestAppLaunchResponse final : public DaxIAP1CommandResponse {
 public:
  /// Takes payload's contents (moved).
  RequestAppLaunchResponse(const DaxSharedRef<DaxIAPResponse>& c, DaxIAP1* engine, uint32_t retry,
                           DaxArray<uint8_t>* payload, uint32_t timeout_ms);
  /// The command payload it holds for a second request.
  const DaxArray<uint8_t>& Payload() const { return m_payload; }

 protected:
  void OnCommandResponse(const DaxSharedRef<DaxIAPResponse>& completion) override;
  ~RequestAppLaunchResponse() override {}

 private:
  DaxIAP1* m_engine;
  uint32_t m_retry;
  DaxArray<uint8_t> m_payload;
  uint32_t m_timeout;
};

#endif  // DAX_IAP1_RESPONSES_H
