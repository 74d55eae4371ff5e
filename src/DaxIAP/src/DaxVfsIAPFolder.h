#ifndef DAX_VFS_IAP_FOLDER_H
#define DAX_VFS_IAP_FOLDER_H

#include <pthread.h>

#include "DaxClass.h"
#include "DaxString.h"
#include "IDaxIAPDevice.h"

/// The media engine's view of one folder of an Apple device ("iap://<device
/// name>?pid=..&..."): made by DaxCreateVfsIAP, it holds the device of its
/// device name, keeps an iAP session of its own open while it lives, and
/// turns the engine's folder requests into device requests: the listing
/// (page by page, into the metapool of the request), Select, playing a list
/// of unique identifiers or a collection, repeat and shuffle (root folder
/// only). Pending device commands are tracked so that Cancel completes them
/// at once; a cancelled folder answers 14 until Enable.
///
/// Engine threads may call any operation at once. m_device_mutex guards the
/// device reference and the events flag; device calls run outside it, each
/// on its own reference. m_params_mutex guards the paging texts. SetRepeat
/// and SetShuffle block until the device answers or Cancel ends them.
/// Flag 0x4000 marks the lifecycle instance: its Cancel closes the session
/// and disconnects the device, after which requests answer 13.
class DaxVfsIAPFolder : public DaxClass,
                        public IDaxVfsFolder,
                        public IDaxVfsParameters,
                        public IDaxVfsTrackSelector,
                        public IDaxVfsRemoteControl,
                        public IDaxVfsIAPUIDSelector {
 public:
  DaxVfsIAPFolder();
  DAX_UNKNOWN_FORWARD(DaxClass)

  /// Finds the device, opens it for the folder, reads the folder's
  /// container word and registers for its events: 0; 23 for a missing URL
  /// or device name; 12/13 for the folder's own primitives; the registry's,
  /// the task source's or the device's failure. A failure after the open
  /// leaves the session open until the folder goes.
  VelmoraError Create(DaxClassAttributes& attributes) override;
  /// Tears down once per Create (later calls log "redundant"). Always 0.
  VelmoraError Delete();

  // IDaxVfs / IDaxVfsFolder.
  const char* GetURL() override { return m_url.c_str(); }
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 0; }
  /// The container word the device reported for the URL at Create.
  uint32_t GetType() override { return m_container; }
  VelmoraError GetStats(VelmoraVfsStats*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_MINE; }
  /// Detaches events and closes the session (the lifecycle instance also
  /// disconnects the device): 0, or 13 without a device.
  VelmoraError Close() override;
  VelmoraError WakeDevice() override { return DAX_OK; }
  /// Completes every pending command with 14 and refuses new ones until
  /// Enable: 0 (the lifecycle instance: Close's result).
  VelmoraError Cancel() override;
  VelmoraError Enable() override;
  /// The device's interface iid: its QueryInterface's result, 13 without a device.
  VelmoraError GetSource(void** out, const char* iid) override;
  /// Lists the folder into the request's metapool (cleared first): the
  /// device's result; 14 cancelled; 11 no metapool; 13 no device.
  VelmoraError CreateMetadata() override;
  VelmoraError CreateFolder(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError DeleteEntry(const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError RenameEntry(const char*, const char*) override { return DAXERR_NOT_IMPLEMENTED; }

  // IDaxVfsParameters.
  /// Replaces "index", "count" and "mmids" with the text's (absent: empty)
  /// and posts event 74. Always 0.
  VelmoraError SetParameters(const char* parameters) override;

  // IDaxVfsTrackSelector.
  VelmoraError Select(const VelmoraTrackSelection* selection) override;

  // IDaxVfsRemoteControl: root folder only (27 elsewhere), 14 when cancelled.
  VelmoraError SetRepeat(uint32_t mode) override;
  VelmoraError SetShuffle(uint32_t mode) override;
  VelmoraError GetRepeat(uint32_t* mode) override;
  VelmoraError GetShuffle(uint32_t* mode) override;

  // IDaxVfsIAPUIDSelector.
  VelmoraError PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids,
                                uint32_t start_index) override;
  /// Not refused while cancelled: a selection already chosen still plays.
  VelmoraError PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                          uint64_t genre, uint32_t type, uint32_t start_index) override;

  /// The identifier naming this folder in device calls (1 for the first folder).
  uint32_t QueryId() const { return m_query_id; }

 protected:
  ~DaxVfsIAPFolder() override;

 private:
  IDaxIAPDevice* TakeDevice();
  VelmoraError WaitForMode(bool repeat, uint32_t mode);
  VelmoraError AttachEvents();
  void DetachEvents();
  void DestroyDevice();
  void PostEvent(uint32_t code);
  VelmoraError ReadPagingParameters(const char* parameters, bool fall_back_to_url);

  volatile int32_t m_create_count;
  pthread_mutex_t m_device_mutex;
  bool m_device_mutex_created;
  IDaxIAPDevice* m_device;  ///< one reference, or null; m_device_mutex
  bool m_events_attached;   ///< m_device_mutex
  DaxString m_url;
  DaxString m_device_name;
  uint32_t m_container;
  uint32_t m_flags;
  DaxIAPOpenCompletion m_open;
  uint32_t m_query_id;
  bool m_root;
  pthread_mutex_t m_params_mutex;
  bool m_params_mutex_created;
  DaxString m_index;  ///< m_params_mutex
  DaxString m_count;  ///< m_params_mutex
  DaxString m_mmids;  ///< m_params_mutex
  DaxIAPResponseManager m_responses;
};

#endif  // DAX_VFS_IAP_FOLDER_H
