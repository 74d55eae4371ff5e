// The shared-memory library on real POSIX shared memory, named semaphores,
// eMMC files below a private HEADUNIT_FS_ROOT and a kernel IPC broker. Each
// test runs in its own mount namespace (private /dev/shm).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <shm/memory_data.h>
#include <shm/persistence_interface.h>
#include <shm/ssm_interface.h>

#include "kipc_test_peer.h"

namespace {

// The segment names in id order, written apart from the library's table.
const char* const kNames =
    "shm_key_req_msg shm_key_res_msg shm_key_source_id shm_key_source_id_reservation shm_radio_preset "
    "shm_radio_setting shm_fm_wm shm_fm_lm shm_am_wm shm_fm_lsm shm_am_lsm shm_internet_radio_lsm "
    "shm_web_radio_preset shm_internet_radio_lm shm_aa_lsm shm_cp_yom shm_dab_freq_table shm_dab_lsn_2 "
    "shm_dab_lsm shm_dab_dls shm_dab_lm shm_dab_etm shm_sdars_preset shm_sdars_tm shm_sdars_lsm shm_sdars_lm "
    "shm_speech_lang1 shm_speech_lang2 shm_carssw_zenu_fctlist shm_oru_vc shm_oru_spin shm_oru_status "
    "shm_hdrfm_wm shm_hdram_wm shm_hdrfm_lm shm_hdram_lm shm_hdrfm_lsm shm_hdram_lsm shm_dab_lsm_for_hmi "
    "shm_dab_lm_for_hmi shm_swup_gen_info shm_swup_sys_ver shm_radio_diag shm_swup_mode shm_tuner_mon "
    "shm_hybridradio_linking shm_unified_list shm_hybridradio_currentstation_yom "
    "shm_webradio_currentstation_yom shm_hybridradio_setting_yom shm_webradio_setting_yom shm_dab_timer "
    "shm_swup_rem_info shm_swup_rem_device shm_dab_af shm_dab_link_lsm shm_swup_old_version "
    "shm_swup_rem_unusual_event shm_AMFM_tun_stat_1_tbl_1 shm_AMFM_tun_stat_1_tbl_2 shm_AMFM_tun_stat_1_tbl_3 "
    "shm_AMFM_tun_stat_1_tbl_4 shm_AMFM_tun_stat_1_tbl_5 shm_AMFM_tun_stat_1_tbl_6 shm_AMFM_tun_stat_1_tbl_7 "
    "shm_AMFM_tun_stat_1_tbl_8 shm_AMFM_tun_stat_1_tbl_9 shm_AMFM_tun_stat_1_tbl_10 shm_AMFM_tun_stat_2_tbl_1 "
    "shm_AMFM_tun_stat_2_tbl_2 shm_AMFM_tun_stat_2_tbl_3 shm_AMFM_tun_stat_2_tbl_4 shm_AMFM_tun_stat_2_tbl_5 "
    "shm_AMFM_tun_stat_2_tbl_6 shm_AMFM_tun_stat_2_tbl_7 shm_AMFM_tun_stat_2_tbl_8 shm_AMFM_tun_stat_2_tbl_9 "
    "shm_AMFM_tun_stat_2_tbl_10 shm_tun_inf_au_tbl shm_tun_inf_tp_ta_linking_tbl shm_tun_SETUP "
    "shm_tun_EXTENDED_SETUP shm_tun_TIMER shm_tun_RADIO_TEXT_META_DATA_rds shm_tun_RADIO_TEXT_META_DATA_dls "
    "shm_tun_RADIO_TEXT_META_DATA_hyb_meta shm_tun_inf_com_tbl shm_tun_TUNE shm_tun_AF_LIST_page "
    "shm_tun_AF_LIST_tun_af_list_tbl shm_tun_FM_STATION_LIST_page shm_tun_FM_STATION_LIST_tbl "
    "shm_tun_USL_STATION_LIST_page shm_tun_USL_STATION_LIST_tbl shm_tun_db_setup shm_mirror_link_ro "
    "shm_mirror_link_rw shm_dab_yom_tuner_info shm_dab_yom_lsm_info shm_dab_yom_audio_svc shm_dab_yom_svc_info "
    "shm_dab_yom_link_list shm_dab_yom_ens_list shm_rse_bt_item shm_swup_persist_info shm_tun_iboc_fwver "
    "shm_iboc_main shm_iboc_servinf shm_swup_sequential shm_sdars_sig_ant_quality shm_sdars_mpfa_status "
    "shm_sdars_system_info shm_sdars_reception shm_sdars_overlay_sig_quality shm_sdars_module_ver "
    "shm_sdars_link_info shm_sdars_channel_info shm_sdars_logging shm_hybrid_decision_engine_state "
    "shm_hybrid_decision_engine_state_counter shm_hybrid_ip_radio_state shm_hybrid_decision_eng_threadshold_FM "
    "shm_hybrid_decision_eng_threadshold_DAB shm_hybrid_media shm_hybrid_meta_data shm_hybrid_third_backend "
    "shm_hybrid_backend shm_media_MonD_activation shm_media_MonD_error shm_bt_transmitter_test_enabled "
    "shm_bt_transmitter_test_mode shm_bt_transmitter_test_config shm_bt_test_mode_frequency "
    "shm_bt_loopback_test_enabled shm_bt_sig_testmode_enabled shm_bt_info shm_bt_enhanced_driver_safety "
    "shm_bt_deny_role_switch shm_org_pbdl_info shm_org_vcard_parser_error_tbl shm_btmsg_active_profile "
    "shm_btmsg_available_profile_tbl shm_btmsg_last_bmessage_object shm_usb_cert shm_usb_cert_persist "
    "shm_tun_dab_ens_selection shm_tun_dab_tp_linking shm_iboc_Artist_Experience "
    "shm_iboc_Emergency_Alerts_Info shm_tun_dab_data_service_tbl_1 shm_tun_dab_station_update_setup "
    "shm_tun_dab_linking_setup shm_tun_dab_concealment_setup shm_tun_dab_setup shm_log_logconfig "
    "shm_log_logfile shm_log_IRC shm_tun_dab_slideshow_data_services shm_log_misc shm_log_buscycle "
    "shm_onlinestate shm_tun_webradio_media shm_tun_webradio_meta_data shm_tun_webradio_3rd_party_backend "
    "shm_tun_webradio_backend shm_tun_webradio_connectivity shm_bt_auth_activate shm_audio_input_gain "
    "shm_audio_volume shm_audio_audiotable_info shm_audio_manual_audio_routing shm_audio_entertainment_routing "
    "shm_audio_announcement_routing shm_power_timer shm_power_watchdogs shm_tun_db_logo shm_tun_db_setup_inf "
    "shm_swup_abt_info shm_swup_ocu_info shm_swup_cluster_info shm_iboc_BER_Measurments shm_iboc_FM_Blend "
    "shm_iboc_AM_Blend shm_iboc_Status_Recording shm_iboc_List_Setup shm_iboc_AM_Seamless_Blend "
    "shm_iboc_FM_Seamless_Blend shm_media_connected_device shm_swup_update_ver shm_sse_mic_mute shm_sse_mode "
    "shm_sse_bsd_tbl shm_sse_clipstatistic_tbl shm_icc_version shm_icc_control shm_icc_state_tbl "
    "shm_audio_ethernet shm_audio_icc shm_audio_am_connection_status shm_audio_sound_info "
    "shm_audio_sound_setting shm_audio_datadump shm_wlan_yom_req shm_wlan_ap2g shm_wlan_ap5g "
    "shm_wlan_connected_ap shm_wlan_connected_sta shm_sds_ver_voice_output shm_sds_ver_recognizer "
    "shm_sds_file_ctrl_play shm_sds_file_ctrl_stop shm_sds_trc_logging_enabled "
    "shm_sds_trc_mic1_recording_enabled shm_sds_trc_mic2_recording_enabled shm_sds_trc_snapshot "
    "shm_dab_yom_sls_info shm_wlan_yom_cert_req shm_tuner_info shm_onl_csa_vin shm_onl_csa_certificate_A "
    "shm_onl_csa_certificate_B shm_network_status shm_network_devinfo shm_network_blockeddev "
    "shm_network_servicelist shm_swup_auto_update_mode shm_nav_yom_command shm_nav_yom_version "
    "shm_nav_yom_main_setup shm_nav_yom_trace_setup shm_nav_yom_sensor_values shm_nav_yom_psd shm_nav_yom_tmc "
    "shm_nav_yom_vics_1 shm_nav_yom_vics_2 shm_nav_yom_vics_3 shm_nav_yom_vics_4 shm_nav_yom_vics_5 "
    "shm_nav_yom_vics_6 shm_nav_yom_vics_7 shm_swup_module shm_swup_diag_mode shm_iboc_Station_Logo "
    "shm_iboc_Cover_Art shm_iboc_main_audio shm_iboc_main_stat shm_swup_init_normal shm_swup_update_order "
    "shm_swup_current_install_device shm_iboc_Emergency_Alerts_Src_1 shm_iboc_Emergency_Alerts_Src_2 "
    "shm_iboc_Emergency_Alerts_Src_3 shm_iboc_Emergency_Alerts_Src_4 shm_iboc_Emergency_Alerts_Src_5 "
    "shm_iboc_Emergency_Alerts_Msg_1 shm_iboc_Emergency_Alerts_Msg_2 shm_iboc_Emergency_Alerts_Msg_3 "
    "shm_iboc_Emergency_Alerts_Msg_4 shm_iboc_Emergency_Alerts_Msg_5 shm_iboc_main_stat_1 shm_iboc_main_stat_2 "
    "shm_iboc_main_stat_3 shm_iboc_Station_Logo_1 shm_iboc_Station_Logo_2 shm_iboc_Station_Logo_3 "
    "shm_iboc_Station_Logo_4 shm_iboc_Cover_Art_1 shm_iboc_Cover_Art_2 shm_iboc_Cover_Art_3 "
    "shm_iboc_Cover_Art_4 shm_iboc_Cover_Art_5 shm_iboc_Cover_Art_6 shm_iaa_user_selection shm_iaa_add_user "
    "shm_iboc_Emergency_Alert shm_iaa_user_information_table shm_nav_activation_fod_swap_info "
    "shm_startscreen_num shm_sds_asr_target_medium shm_sds_tts_target_medium shm_swup_update_order2 "
    "shm_radio_hmi_mute shm_radio_core_mute shm_iboc_List_Setup_count shm_iboc_List_Setup_List "
    "shm_swup_select_upd shm_carssw_from_ZenuOS_to_CFA shm_carssw_from_CFA_to_ZenuOS shm_nav_can_time "
    "shm_swup_update_cancel shm_swup_sum_devices shm_hud_reference_point shm_hud_storage_mode "
    "shm_hud_function_configuration_arcreator shm_hud_thresholds shm_hud_reset_of_all_adaptions "
    "shm_hud_segment_test shm_hud_test_images shm_hud_identification shm_hud_calibration_arcreator "
    "shm_hud_operation_mode shm_sdars_sat_diagnostics shm_sdars_ip_diagnostics shm_sdars_clearing shm_dab_fi "
    "shm_dab_oe ";

// Gives each test an empty folder as the root for its eMMC files, plus helpers that look at files
// and shared memory through the file system instead of through the library under test.
class ShmTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/shm_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a literal.
    root_ = mkdtemp(dir_template);
    setenv("HEADUNIT_FS_ROOT", root_.c_str(), 1);
  }
  // Only the eMMC folder is removed. Shared memory and semaphores are left to the test's private
  // /dev/shm, so two tests run in one namespace would see each other's segments.
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  std::string EmmcPath(const char* name) { return root_ + "/data/sharedmemory/" + name; }

  // A file that can't be opened gives an empty string, the same as an empty file, so callers
  // compare with the full expected bytes.
  static std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // Gives 0 when the file doesn't exist, so a check for 0660 also fails for an object that was
  // never created.
  static mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
  }

  // The shared memory of a segment as another process sees it.
  static std::string ShmBytes(const char* name) { return FileBytes(std::string("/dev/shm/") + name); }

  std::string root_;
};

TEST_F(ShmTest, TableHasTheHeadUnitsSegmentsInIdOrder) {
  // The names are split at white space, so each line of kNames must end in a space; without it two
  // names would merge and every later id would be off by one.
  std::istringstream expected(kNames);
  const shm::MemoryData* table = shm::segment_table();
  int id = 0;
  for (std::string name; expected >> name; ++id) {
    // Stops before table[id] is read past the end if the list has more names than the table has
    // rows.
    ASSERT_LT(id, ssmID::SSM_ID_MAX);
    EXPECT_EQ(table[id].name, name) << "id " << id;
    // The table holds the path without the root folder; EmmcPath shows where the file really lies
    // once HEADUNIT_FS_ROOT is set.
    EXPECT_EQ(table[id].emmc_path, "/data/sharedmemory/" + name) << "id " << id;
    // Persistence 2 is kept for the closing row, so no real segment may carry it.
    EXPECT_NE(table[id].persistence, 2) << "id " << id;
  }
  // 306 names fill ids 0 to 305, which leaves index 306 for the closing row checked next.
  EXPECT_EQ(id, 306);
  EXPECT_STREQ(table[306].name, "SSM_ID_MAX");
  EXPECT_EQ(table[306].persistence, 2);
  EXPECT_EQ(table[306].size, 0u);
  struct {
    int id;
    int persistence;
    unsigned int size;
  } rows[] = {{95, 0, 36}, {96, 1, 5}, {13, 0, 2048000}};
  for (const auto& row : rows) {
    EXPECT_EQ(table[row.id].persistence, row.persistence) << row.id;
    EXPECT_EQ(table[row.id].size, row.size) << row.id;
  }
}

TEST_F(ShmTest, IdsOutsideTheTableAreRefused) {
  char buf[64] = {};
  // 306 is the edge case: the table has a row there, but it is only the end mark and must be
  // refused like 307, 1000 and -1.
  for (int id : {306, 307, 1000, -1}) {
    // Captured anew for each id, so every id has to produce both messages itself.
    testing::internal::CaptureStderr();
    auto segment = static_cast<ssmID::e_SsmID>(id);
    EXPECT_EQ(ssmInterface::write_ssm(segment, "x", 1), -1) << id;
    EXPECT_EQ(ssmInterface::read_ssm(segment, buf), -1) << id;
    EXPECT_EQ(ssmInterface::set_notify(segment, 0x4), -1) << id;
    EXPECT_EQ(ssmInterface::sync_data(segment), -1) << id;
    EXPECT_EQ(shm::get_table_index(id), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[SHM-IF][get_ssm_table_index] unvalid index"), std::string::npos) << err;
    EXPECT_NE(err.find("[SHM-IF][get_table_index]unvalid index"), std::string::npos) << err;
  }
}

TEST_F(ShmTest, WritesAreClampedToTheSegmentSize) {
  char data[40];
  // The bytes run from 1 to 40, all different, so a shifted or wrongly cut copy can't compare
  // equal.
  for (int i = 0; i < 40; ++i) data[i] = static_cast<char>(i + 1);
  testing::internal::CaptureStderr();
  // The return value is the count really stored: 36 of the 40 bytes, with the last four dropped.
  EXPECT_EQ(ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RO, data, 40), 36);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("size overflow # len :40 # max :36"), std::string::npos);
  std::string shared = ShmBytes("shm_mirror_link_ro");
  ASSERT_EQ(shared.size(), 40u);  // the length word and 36 bytes
  // The length word must hold the clamped 36 and not the 40 asked for, because readers take their
  // count from it.
  EXPECT_EQ(kipc_test::GetLe(reinterpret_cast<const unsigned char*>(shared.data()), 4), 36u);
  EXPECT_EQ(shared.substr(4), std::string(data, 36));
  char back[36] = {};
  EXPECT_EQ(ssmInterface::read_ssm(ssmID::SHM_MIRROR_LINK_RO, back), 36);
  EXPECT_EQ(std::string(back, 36), std::string(data, 36));
}

TEST_F(ShmTest, ObjectsAndFilesAreCreatedForTheGroupOnly) {
  // With a usual mask such as 022 a request for 0660 would end up as 0640, and the test would
  // measure the mask instead of the library.
  umask(0);  // what the library asks for is what the objects get
  char rw[5] = {1, 2, 0, 0, 0};
  ASSERT_EQ(ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RW, rw, 5), 5);
  ASSERT_EQ(ssmInterface::set_notify(ssmID::SHM_MIRROR_LINK_RW, 0x4), 0);
  ASSERT_EQ(ssmInterface::sync_data(ssmID::SHM_MIRROR_LINK_RW), 0);
  // Together the three calls above leave five objects: the segment, the notify table, a semaphore
  // for each, and the eMMC file. The "sem." prefix is how glibc names a semaphore's file in
  // /dev/shm.
  for (const std::string& path : {std::string("/dev/shm/shm_mirror_link_rw"), std::string("/dev/shm/sem.shm_mirror_link_rw"),
                                   std::string("/dev/shm/NotifyTable"), std::string("/dev/shm/sem.NotifyTable"),
                                   EmmcPath("shm_mirror_link_rw")}) {
    EXPECT_EQ(ModeOf(path), 0660u) << path;
  }
  // An existing file keeps its mode.
  ASSERT_EQ(chmod(EmmcPath("shm_mirror_link_rw").c_str(), 0600), 0);
  // The second sync rewrites a file that exists already, and must not set its mode back to 0660.
  ASSERT_EQ(ssmInterface::sync_data(ssmID::SHM_MIRROR_LINK_RW), 0);
  EXPECT_EQ(ModeOf(EmmcPath("shm_mirror_link_rw")), 0600u);
}

TEST_F(ShmTest, PersistentSegmentsComeBackFromEmmc) {
  char rw[5] = {1, 7, 0, 0, 0};
  ASSERT_EQ(ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RW, rw, 5), 5);
  EXPECT_EQ(ssmInterface::sync_data(ssmID::SHM_MIRROR_LINK_RW), 0);
  // The file has the same layout as the shared memory: the length 5 as a little-endian word, then
  // the five data bytes.
  EXPECT_EQ(FileBytes(EmmcPath("shm_mirror_link_rw")), std::string("\x05\0\0\0\x01\x07\0\0\0", 9));
  EXPECT_EQ(ssmInterface::sync_data(ssmID::SHM_MIRROR_LINK_RO), -2);  // not persistent

  // The head unit restarted: no shared memory, the eMMC file is there.
  const shm::MemoryData& row = shm::segment_table()[ssmID::SHM_MIRROR_LINK_RW];
  // Removing the name makes the next opener find no segment, which leaves the eMMC file as the
  // only source of the data.
  ASSERT_EQ(shm_unlink(row.name), 0);
  {
    shm::PersistenceInterface restarted(row);
    char back[5] = {};
    EXPECT_EQ(restarted.Read(back), 5);
    EXPECT_EQ(std::string(back, 5), std::string(rw, 5));
    // The read does more than fill the caller's buffer: it also puts the segment back into shared
    // memory, length word included, for other processes.
    EXPECT_EQ(ShmBytes(row.name), std::string("\x05\0\0\0\x01\x07\0\0\0", 9));
  }  // its destructor removes the shared memory again
  // With the shared memory removed by the destructor and now the file gone too, neither source is
  // left, and the read must give -3.
  ASSERT_EQ(unlink(EmmcPath("shm_mirror_link_rw").c_str()), 0);
  shm::PersistenceInterface fresh(row);
  // The nines show whether a failed read touched the caller's buffer; zeros could hide a cleared
  // one.
  char back[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(fresh.Read(back), -3);
  EXPECT_EQ(std::string(back, 5), std::string(5, '\x09'));
}

TEST_F(ShmTest, CorruptSegmentsAndFilesChangeNothing) {
  const shm::MemoryData& row = shm::segment_table()[ssmID::SHM_MIRROR_LINK_RW];
  // The first file claims 0x3E8 = 1000 bytes but holds 2, and the second ends inside the length
  // word; both give -3. The last claims 9 and really has 9, so it is cut to the segment's 5 bytes
  // instead of being refused.
  struct Case {
    const char* what;
    std::string file;
    int result;
  } cases[] = {
      {"length word beyond the file", std::string("\xE8\x03\0\0\x01\x02", 6), -3},
      {"no length word", std::string("\x05\0", 2), -3},
      {"empty file", std::string(), -3},
      {"length word above the size, bytes there", std::string("\x09\0\0\0", 4) + std::string(9, '\x03'), 5},
  };
  for (const Case& c : cases) {
    // Without a segment in shared memory the read has to turn to the file. The result is ignored,
    // since there may be nothing to remove.
    shm_unlink(row.name);
    // From the second case on the folders exist and mkdir fails, which is harmless here.
    mkdir((root_ + "/data").c_str(), 0775);
    mkdir((root_ + "/data/sharedmemory").c_str(), 0775);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the segment reads it.
    std::ofstream(EmmcPath(row.name), std::ios::binary) << c.file;
    shm::PersistenceInterface segment(row);
    char back[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(segment.Read(back), c.result) << c.what;
    if (c.result < 0) {
      EXPECT_EQ(std::string(back, 5), std::string(5, '\x09')) << c.what;
      // A failed restore must not leave an object behind, or the next reader would find a segment
      // without valid data.
      EXPECT_NE(access((std::string("/dev/shm/") + row.name).c_str(), F_OK), 0) << c.what;
    } else {
      EXPECT_EQ(std::string(back, 5), std::string(5, '\x03')) << c.what;
    }
  }
  // A corrupt length word in the shared memory is clamped to the size.
  ASSERT_EQ(ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RW, "abcde", 5), 5);
  // Opens the same object by name, as a foreign process would, and overwrites only the length
  // word; the data bytes stay "abcde".
  int fd = shm_open(row.name, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  uint32_t corrupt = 0xFFFFFFFFu;
  ASSERT_EQ(pwrite(fd, &corrupt, 4, 0), 4);
  close(fd);
  char back[5] = {};
  // 0xFFFFFFFF is far above the segment's 5 bytes, so exactly 5 are copied and the buffer isn't
  // overrun.
  EXPECT_EQ(ssmInterface::read_ssm(ssmID::SHM_MIRROR_LINK_RW, back), 5);
  EXPECT_EQ(std::string(back, 5), "abcde");
  // An object of that name smaller than the segment is not mapped.
  const shm::MemoryData& ro = shm::segment_table()[ssmID::SHM_MIRROR_LINK_RO];
  fd = shm_open(ro.name, O_RDWR | O_CREAT, 0660);
  ASSERT_GE(fd, 0);
  // The segment needs 40 bytes, 4 for the length and 36 of data. Touching a mapping on pages
  // beyond the end of an object raises SIGBUS, so a short object is turned down with -4 for reads
  // and writes alike.
  ASSERT_EQ(ftruncate(fd, 8), 0);
  close(fd);
  shm::PersistenceInterface small(ro);
  char words[36] = {};
  EXPECT_EQ(small.Read(words), -4);
  EXPECT_EQ(small.Write("x", 1, 0), -4);
}

TEST_F(ShmTest, AWriteReachesEverySubscriberInOnePacket) {
  // Declared before the peers, so it outlives them: they are destroyed first, in reverse order.
  kipc_test::BrokerProcess broker;
  kipc_test::RawPeer first(broker.path(), 0x4);
  kipc_test::RawPeer second(broker.path(), 0x8);
  kipc_test::RawPeer bystander(broker.path(), 0x10);
  ASSERT_EQ(ssmInterface::set_notify(ssmID::SHM_MIRROR_LINK_RO, 0x4), 0);
  ASSERT_EQ(ssmInterface::set_notify(ssmID::SHM_MIRROR_LINK_RO, 0x8), 0);
  // The bystander does subscribe, but to the other segment, which shows that subscriptions are
  // kept per segment.
  ASSERT_EQ(ssmInterface::set_notify(ssmID::SHM_MIRROR_LINK_RW, 0x10), 0);
  char words[36] = {};
  ASSERT_EQ(ssmInterface::write_ssm(ssmID::SHM_MIRROR_LINK_RO, words, 36), 36);
  for (kipc_test::RawPeer* peer : {&first, &second}) {
    kipc_test::Packet packet;
    ASSERT_TRUE(peer->Receive(&packet, 5000));
    EXPECT_EQ(packet.src, 0u);
    // Process ids are single bits, so one packet can address several receivers: 0x4 | 0x8 = 0xC.
    // The bystander's 0x10 must not be in it.
    EXPECT_EQ(packet.dst, 0xCu);
    // The payload is the segment's path as the table has it, without the root folder: 37
    // characters and the closing zero byte, hence 38.
    EXPECT_EQ(packet.payload, std::string("/data/sharedmemory/shm_mirror_link_ro\0", 38));
    // A second packet here would mean that the write was sent once per subscriber instead of once
    // for both.
    EXPECT_FALSE(peer->Receive(&packet, 100)) << "one packet per write";
  }
  kipc_test::Packet packet;
  EXPECT_FALSE(bystander.Receive(&packet, 100));
  // A segment nobody subscribed sends nothing.
  ASSERT_EQ(ssmInterface::write_ssm(ssmID::SHM_CP_YOM, "x", 1), 1);
  EXPECT_FALSE(first.Receive(&packet, 100));
}

}  // namespace
