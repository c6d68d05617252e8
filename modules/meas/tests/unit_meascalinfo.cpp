// Label table: the generated rows resolve by name with their address, type, length,
// mask and conversion.
#include <gtest/gtest.h>

#include <cstring>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"

namespace {

class LabelTable : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the call must also return 1 when the table has
  // already been set up in this process.
  void SetUp() override { ASSERT_EQ(meascalinfo_init(), 1); }
};

struct Row {
  const char* name;
  // The low 24 bits of the address; 0 means that the row leaves them unchecked, as for ts_master
  // and ub.
  uint32_t virt;
  uint32_t dType, dLength, bitmask;
  float sens, offset;
};

TEST_F(LabelTable, TellingRowsResolveWithTheirFields) {
  const Row rows[] = {
      {"epkid_wox_info", 0x00020, 0, 32, 0, 1, 0},
      {"EPKID", 0x00020, 0, (uint32_t)strlen(SERAM_BUILTIN_EPK), 0, 1, 0},
      {"CfgMat_VC_config", 0x00094, 0, 32767, 0, 1, 0},
      {"ENGID", 0x1A03C, 0, 16, 0, 1, 0},
      {"CARID", 0x1A04C, 0, 16, 0, 1, 0},
      {"CARID_WOX", 0x1A3D4, 0, 32, 0, 1, 0},
      {"ECU_ANNOTATION", 0x1A3F4, 0, 256, 0, 1, 0},
      {"CARID_WOX_WRITE", 0x1A4F4, 0, 1, 1, 1, 0},
      {"ECU_ANNOTATION_WRITE", 0x1A4F5, 0, 1, 1, 1, 0},
      {"ZRV_EgoYawRate", 0x40018, 2, 1, 0, 200, 32768},
      {"ZRV_EgoVehSpeed", 0x4000C, 2, 1, 0, 10, 0},
      {"tecu_core", 0x416BD, 0, 1, 0, 1, 40},
      {"lttecu_max", 0x416BC, 0, 1, 0, 1, 40},
      {"iecu_unit", 0x41698, 2, 1, 0, 0.1f, 0},
      {"B_Laptriggerpin", 0x4126C, 0, 1, 1, 1, 0},
      {"adjust_data_nv_copy", 0x50000, 6, 1792, 0, 1, 0},
      {"ts_master", 0, 0, 1, 1, 1, 0},
      {"ZRV_RaceCar2_TTO", 0, 3, 1, 0, 32, 0},
      {"ub", 0, 2, 1, 0, 10, 0},
      // the GPS receiver's rows, behind the first layout of the signal page
      {"gps_err_cnt", 0x41964, 2, 1, 0, 1, 0},
      {"gps_lat", 0x41978, 6, 1, 0, 1, 0},
      {"gps_smask", 0x41990, 4, 1, 0, 1, 0},
      {"gps_info_satid", 0x419A8, 4, 12, 0, 1, 0},
      {"gps_info_satsigstrength", 0x41A68, 4, 12, 0, 1, 0},
      // the file-name counters behind them
      {"lapctr", 0x41A98, 2, 1, 0, 1, 0},
      {"abslap", 0x41A9E, 2, 1, 0, 1, 0},
      {"meas_fileCnt_part1", 0x41AA0, 4, 1, 0, 1, 0},
      {"meas_maxFileCnt_usb", 0x41AB4, 4, 1, 0, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const meascalinfo_t* e = meascalinfo_getInfo(r.name);
    ASSERT_NE(e, nullptr);
    // The top byte is the same for each row here; only the 24 bits below it tell the pages apart.
    EXPECT_EQ(e->pAdr >> 24, 0x26u);
    if (r.virt) {
      EXPECT_EQ(e->pAdr & 0xFFFFFF, r.virt);
    }
    EXPECT_EQ(e->dType, r.dType);
    EXPECT_EQ(e->dLength, r.dLength);
    EXPECT_EQ(e->bitmask, r.bitmask);
    EXPECT_FLOAT_EQ(e->sens, r.sens);
    EXPECT_FLOAT_EQ(e->offset, r.offset);
  }
  // Both names point at 0x20 but differ in length, 32 against the length of the built-in text, so
  // they need entries of their own.
  EXPECT_NE(meascalinfo_getInfo("EPKID"), meascalinfo_getInfo("epkid_wox_info"));
}

TEST_F(LabelTable, RowsLieInTheirPagesAndNamesAreCaseSensitive) {
  // 430 rows of the first layout, the DAQ loss counters, the 26 GPS rows, the 4 counter
  // rows, the 6 file count rows and the 10 store statistics rows grown behind the signal page
  ASSERT_EQ(meascalinfo_genRowCount, 518u);
  // The names checked mark the block borders. GPS rows fill 430 to 455, the counters 456 to 459,
  // the file counts 460 to 465 and the store statistics 466 to 475. A row inserted in between
  // shifts the indices behind it and has to be reflected here.
  EXPECT_STREQ(labelNames[0], "epkid_wox_info");
  EXPECT_STREQ(labelNames[428], "fuelcons_scope2");
  EXPECT_STREQ(labelNames[429], "xcp_daq_lost");
  EXPECT_STREQ(labelNames[430], "gps_err_cnt");
  EXPECT_STREQ(labelNames[459], "abslap");
  EXPECT_STREQ(labelNames[465], "meas_maxFileCnt_usb");
  EXPECT_STREQ(labelNames[466], "meas_cnt_int_arr");
  EXPECT_STREQ(labelNames[475], "meas_rate_m03");
  EXPECT_STREQ(labelNames[476], "fifo_load_max_R1ms");
  EXPECT_STREQ(labelNames[489], "fifo_full_ctr");
  EXPECT_STREQ(labelNames[490], "meas_app_startreq");
  EXPECT_STREQ(labelNames[516], "meas_backend_buf_size_fde_max");
  EXPECT_STREQ(labelNames[517], "adjust_data_nv_copy");
  // The three counts add up to the 518 rows: 145 + 372 + 1. A row that moves to another page shows
  // up even if it still fits there.
  int ref = 0, sig = 0, adapt = 0;
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++) {
    uint32_t v = allmeascalinfo[i].pAdr & 0xFFFFFF;
    // One past the last byte of the row, computed in 64 bits so that a large length can't wrap
    // around and seem to fit. For adjust_data_nv_copy, 1792 elements of 4 bytes are 0x1C00, which
    // ends exactly at 0x51C00.
    uint64_t end = v + (uint64_t)allmeascalinfo[i].dLength * getSizeofType(allmeascalinfo[i].dType);
    if (v < SERAM_PAYLOAD_SIZE && end <= SERAM_PAYLOAD_SIZE) ref++;
    else if (v >= 0x40000 && end <= 0x40000 + sizeof(seram_signalPage_t)) sig++;
    else if (v >= 0x50000 && end <= 0x51C00) adapt++;
    else ADD_FAILURE() << labelNames[i] << " outside its page";
    // Compares pointers, so a lookup must return the table row itself. It also catches duplicate
    // names, since two rows with one name can't both be the result.
    EXPECT_EQ(meascalinfo_getInfo(labelNames[i]), &allmeascalinfo[i]) << labelNames[i];
  }
  EXPECT_EQ(ref, 145);
  EXPECT_EQ(sig, 372);
  EXPECT_EQ(adapt, 1);
  EXPECT_EQ(meascalinfo_getInfo("epkid"), nullptr);
  EXPECT_EQ(meascalinfo_getInfo(nullptr), nullptr);
}

TEST_F(LabelTable, AddedEntriesAreCopiesAndTheFirstRegistrationWins) {
  meascalinfo_t e{0x26041888u, 6, 1, 0, 1.0f, 0.0f};
  char name[32] = "labeltest_var";
  const meascalinfo_t* stored = meascalinfo_addInfo(name, &e);
  ASSERT_NE(stored, nullptr);
  // Overwrites the caller's entry and name after registration. The lookup below works only if the
  // table kept copies of both.
  e.pAdr = 0;
  strcpy(name, "overwritten");
  const meascalinfo_t* got = meascalinfo_getInfo("labeltest_var");
  ASSERT_EQ(got, stored);
  EXPECT_EQ(got->pAdr, 0x26041888u);
  meascalinfo_t again{0x26000000u, 0, 1, 0, 1, 0};
  // A repeated registration doesn't report failure: the result is non-null, yet the lookup still
  // gives the first entry. Callers can't tell from null that the name was taken.
  EXPECT_NE(meascalinfo_addInfo("labeltest_var", &again), nullptr);
  EXPECT_EQ(meascalinfo_getInfo("labeltest_var"), stored);
  EXPECT_NE(meascalinfo_addInfo("EPKID", &again), nullptr);
  // The same holds for generated rows: EPKID keeps offset 0x20 and doesn't take the 0 of the new
  // entry.
  EXPECT_EQ(meascalinfo_getInfo("EPKID")->pAdr & 0xFFFFFF, 0x20u);
}

TEST(LabelTypes, SizesOfTheTypeCodes) {
  // Indexed by type code. Codes 7 and 8 have no size and give 0, which would make a length
  // computed from them 0 as well.
  const uint32_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 0, 0};
  for (uint32_t t = 0; t < 9; t++) EXPECT_EQ(getSizeofType(t), sizes[t]) << t;
  // The largest possible code must give 0 too, so the lookup may not index a table without a range
  // check.
  EXPECT_EQ(getSizeofType(0xFFFFFFFFu), 0u);
}

TEST(LabelPrint, UnknownNamePrintsTheError) {
  ASSERT_EQ(meascalinfo_init(), 1);
  // Both calls go into one capture: the unknown name adds just the error line, and the known one
  // follows with its fields. The address printed is 0x26 in the top byte over the offset 0x1A4F4.
  testing::internal::CaptureStdout();
  meascalinfo_printInfo("no_such_label");
  meascalinfo_printInfo("CARID_WOX_WRITE");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Error: Element not found\npAdr=0x2601a4f4\ndType=0x0\ndLength=0x1\nbitmask=0x1\nsens=1.000000\n"
            "offset=0.000000\n");
}

}  // namespace
