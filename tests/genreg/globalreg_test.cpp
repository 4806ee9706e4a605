// The global registry's records: validation codes, matching, the packed form and its fields of a
// later version, printing, and the registry path from the environment.
#include <cstdio>

#include "genreg/globalreg.h"
#include "genreg_test_util.h"

using namespace genregtest;

namespace {

// Builds a variable record with Service, Variable and Value present. The memset leaves every byte
// after each copied text zero, so that unset fields compare, pack and print as empty.
GlobalRegRecord variable(const char* service, const char* name, const char* value) {
  GlobalRegRecord r;
  std::memset(&r, 0, sizeof r);
  r.RecordType = GLOBALREG_RECORD_VARIABLE;
  r.FieldMask = GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE | GLOBALREG_V_VALUE;
  std::strcpy(r.u.variable.Service, service);
  std::strcpy(r.u.variable.Variable, name);
  std::strcpy(r.u.variable.Value, value);
  return r;
}

// Builds an instance record with Service, VersionCode, InstanceName and StartAtBoot present.
// PrintRecordLines shows this FieldMask as 39. Each validation case starts from this record and
// edits one thing.
GlobalRegRecord instance(const char* name) {
  GlobalRegRecord r;
  std::memset(&r, 0, sizeof r);
  r.RecordType = GLOBALREG_RECORD_INSTANCE;
  r.FieldMask = GLOBALREG_I_SERVICE | GLOBALREG_I_VERSIONCODE | GLOBALREG_I_INSTANCENAME | GLOBALREG_I_STARTATBOOT;
  std::strcpy(r.u.instance.Service, "TARN01");
  r.u.instance.VersionCode = 0x0009000700000000ull;
  std::strcpy(r.u.instance.InstanceName, name);
  r.u.instance.StartAtBoot = 1;
  return r;
}

// SetUp points TARN_GLOBAL_REG_PATHNAME at a file in the test's temporary directory before the
// test body runs. A GlobalReg takes its paths when it is constructed (see GlobalRegPath), so each
// GlobalReg in these tests uses that file.
class GlobalRegTest : public TempDirTest {
 protected:
  void SetUp() override { ::setenv("TARN_GLOBAL_REG_PATHNAME", file("global.reg").c_str(), 1); }
  void TearDown() override { ::unsetenv("TARN_GLOBAL_REG_PATHNAME"); }
};

// Each case edits a fresh instance record and validates it with its own mask. The mask names the
// required fields, and a nonzero mask also checks the contents of every field whose bit is set in
// FieldMask. The cases show that mask 0 returns 0 whatever the record holds.
TEST(GlobalRegValidate, CodesInTableOrder) {
  struct Case {
    const char* what;
    // The required-field mask passed to ValidateRecordFn. A bit set here whose field is missing
    // from FieldMask yields that field's NOT_IN_FLDMASK code.
    u64 mask;
    void (*edit)(GlobalRegRecord&);
    u32 rc;
  } cases[] = {
      {"mask 0 accepts anything", 0, [](GlobalRegRecord& r) { r.RecordType = 99; }, 0},
      {"type 0", 1, [](GlobalRegRecord& r) { r.RecordType = 0; }, ECF_GENREG_GLOBALREG_INVALID_RECORD_TYPE},
      {"type 5", 1, [](GlobalRegRecord& r) { r.RecordType = 5; }, ECF_GENREG_GLOBALREG_INVALID_RECORD_TYPE},
      {"field mask 0", 1, [](GlobalRegRecord& r) { r.FieldMask = 0; }, ECF_GENREG_GLOBALREG_INVALID_FIELDMASK},
      {"type 3 has no checks", 0xffff, [](GlobalRegRecord& r) { r.RecordType = 3; }, 0},
      {"field of a later version (a record read from its file)", 1, [](GlobalRegRecord& r) { r.FieldMask |= 0x400; },
       0},
      {"empty service", 1, [](GlobalRegRecord& r) { r.u.instance.Service[0] = 0; },
       ECF_GENREG_GLOBALREG_INVALID_INSTANCE_SERVICE_FIELD},
      {"unterminated name", 1, [](GlobalRegRecord& r) { std::memset(r.u.instance.InstanceName, 'x', 64); },
       ECF_GENREG_GLOBALREG_INVALID_INSTANCE_NAME_FIELD},
      {"start at boot 2", 1, [](GlobalRegRecord& r) { r.u.instance.StartAtBoot = 2; },
       ECF_GENREG_GLOBALREG_INVALID_INSTANCE_START_AT_BOOT_FIELD},
      {"start at boot 2 but absent", 1,
       [](GlobalRegRecord& r) {
         // The contents of a field are checked only when its bit is in FieldMask, so StartAtBoot 2
         // passes once its bit is cleared.
         r.u.instance.StartAtBoot = 2;
         r.FieldMask &= ~GLOBALREG_I_STARTATBOOT;
       },
       0},
      {"first invalid field wins", 1,
       [](GlobalRegRecord& r) {
         // Two fields are invalid here. InstanceName is checked before StartAtBoot, so its code is
         // the one returned.
         r.u.instance.InstanceName[0] = 0;
         r.u.instance.StartAtBoot = 7;
       },
       ECF_GENREG_GLOBALREG_INVALID_INSTANCE_NAME_FIELD},
      {"required but absent", GLOBALREG_I_USAGE | GLOBALREG_I_INSTALLPATH, [](GlobalRegRecord&) {},
       ECF_GENREG_GLOBALREG_I_USAGE_FLD_NOT_IN_FLDMASK},
      {"required version absent", GLOBALREG_I_VERSIONCODE,
       [](GlobalRegRecord& r) { r.FieldMask &= ~GLOBALREG_I_VERSIONCODE; },
       ECF_GENREG_GLOBALREG_I_VERSION_FLD_NOT_IN_FLDMASK},
      {"service fixpack is never required", GLOBALREG_S_FIXPACKNUMBER,
       [](GlobalRegRecord& r) {
         // A service record holding only its name. With FixpackNumber as the only bit of the mask,
         // the record is still accepted.
         r.RecordType = GLOBALREG_RECORD_SERVICE;
         r.FieldMask = GLOBALREG_S_NAME;
         std::strcpy(r.u.service.Name, "svc");
       },
       0},
      {"service installer uid required", GLOBALREG_S_INSTALLERUID,
       [](GlobalRegRecord& r) {
         // The same record fails once InstallerUid is required, because its bit is absent from
         // FieldMask.
         r.RecordType = GLOBALREG_RECORD_SERVICE;
         r.FieldMask = GLOBALREG_S_NAME;
         std::strcpy(r.u.service.Name, "svc");
       },
       ECF_GENREG_GLOBALREG_S_INSTALLER_UID_FLD_NOT_IN_FLDMASK},
      {"variable install path empty", 1,
       [](GlobalRegRecord& r) {
         // Replaces the whole record with a variable record. The install path is marked present
         // but its text is empty, which is refused as an invalid field.
         r = variable("s", "v", "x");
         r.FieldMask |= GLOBALREG_V_INSTALLPATH;
       },
       ECF_GENREG_GLOBALREG_INVALID_VARIABLE_INSTALLPATH_FIELD},
      {"variable install path never required", GLOBALREG_V_INSTALLPATH,
       [](GlobalRegRecord& r) { r = variable("s", "v", "x"); }, 0},
      {"variable comment required", GLOBALREG_V_COMMENT, [](GlobalRegRecord& r) { r = variable("s", "v", "x"); },
       ECF_GENREG_GLOBALREG_V_COMMENT_FLD_NOT_IN_FLDMASK},
  };
  // Every record is rebuilt from instance("db1"), so no edit carries over to a later case.
  for (const Case& c : cases) {
    GlobalRegRecord r = instance("db1");
    c.edit(r);
    EXPECT_EQ(GlobalReg::ValidateRecordFn(c.mask, &r), c.rc) << c.what;
  }
  GlobalRegRecord r = instance("db1");
  // Leftover bits in MissingFieldMask do not make validation fail, and a successful validation
  // clears them.
  r.MissingFieldMask = 0x30;
  EXPECT_EQ(GlobalReg::ValidateRecordFn(1, &r), 0u);
  EXPECT_EQ(r.MissingFieldMask, 0u) << "validation clears the missing-field mask";
}

// The pattern's RecordType selects the records first: type 0 accepts any type, any other type must
// be equal. After that, only the fields named by the mask are compared.
TEST(GlobalRegMatch, TypeSelectsThenMaskedFields) {
  GlobalRegRecord v = variable("s", "PATH", "/x"), i = instance("db1"), p;
  std::memset(&p, 0, sizeof p);
  // A zeroed pattern has type 0, so with mask 0 it matches any record.
  EXPECT_EQ(GlobalReg::MatchRecordFn(0, &v, &p), 1u) << "type 0, mask 0: everything";
  p.RecordType = GLOBALREG_RECORD_SERVICE;
  EXPECT_EQ(GlobalReg::MatchRecordFn(0, &v, &p), 0u);
  p = variable("s", "PATH", "/y");
  // Value differs ("/x" against "/y") but is not in this mask, so the records match. The next line
  // names Value and gets 0.
  EXPECT_EQ(GlobalReg::MatchRecordFn(GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE, &v, &p), 1u);
  EXPECT_EQ(GlobalReg::MatchRecordFn(GLOBALREG_V_VALUE, &v, &p), 0u);
  p = variable("s", "path", "/x");
  EXPECT_EQ(GlobalReg::MatchRecordFn(GLOBALREG_V_VARIABLE, &v, &p), 0u) << "case-sensitive";
  p.RecordType = 0;
  // Bit 0x400 names no field of this version. It is skipped, and with pattern type 0 the records
  // match.
  EXPECT_EQ(GlobalReg::MatchRecordFn(0x400, &v, &p), 1u) << "bits naming no field are ignored";
  GlobalRegRecord j = i;
  j.u.instance.VersionCode ^= 1ull << 40;
  // The two VersionCodes differ only in bit 40, so the comparison uses the whole 64-bit value.
  EXPECT_EQ(GlobalReg::MatchRecordFn(GLOBALREG_I_VERSIONCODE, &i, &j), 0u) << "all 64 bits";
}

// PackRecordFn takes the record's address and replaces it with a newly allocated packed buffer.
// That is why the size is read from p afterwards and p is released with GENREG_FREE. When given,
// the stored bytes are passed so that the packed form can take fields this version does not know
// from them.
std::vector<unsigned char> pack(const GlobalRegRecord& r, const std::vector<unsigned char>* stored = nullptr) {
  void* p = const_cast<GlobalRegRecord*>(&r);
  u32 rc = GlobalReg::PackRecordFn(&p, stored ? stored->data() : nullptr,
                                   stored ? static_cast<u32>(stored->size()) : 0);
  EXPECT_EQ(rc, 0u);
  if (rc != 0) return {};
  u32 n = 0;
  GlobalReg::GetPackedRecordSizeFn(p, &n);
  auto* b = static_cast<unsigned char*>(p);
  std::vector<unsigned char> out(b, b + n);
  GENREG_FREE(p);
  return out;
}

// The buffer is at least sizeof(GlobalRegRecord) because the record is unpacked in place over its
// packed bytes. Only the packed length is passed as the size. The result is copied out only when
// the call returns 0.
u32 unpack(const std::vector<unsigned char>& bytes, GlobalRegRecord& out) {
  std::vector<unsigned char> buf(std::max<std::size_t>(bytes.size(), sizeof(GlobalRegRecord)));
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  void* p = buf.data();
  u32 rc = GlobalReg::UnpackRecordFn(&p, static_cast<u32>(bytes.size()));
  if (rc == 0) std::memcpy(&out, buf.data(), sizeof out);
  return rc;
}

TEST(GlobalRegPacking, StoredFormOfOneField) {
  GlobalRegRecord r;
  std::memset(&r, 0, sizeof r);
  r.RecordType = GLOBALREG_RECORD_VARIABLE;
  r.FieldMask = GLOBALREG_V_VARIABLE;
  std::strcpy(r.u.variable.Variable, "A");
  r.CheckSum = 0x01020304;
  // Bytes 0-3 hold type 4 and bytes 4-11 hold FieldMask 2, then eight zero bytes follow, ending a
  // 20-byte header. Next comes each present field as a 2-byte length that counts the terminator (2
  // for "A\0"), then its bytes. The checksum comes last, little-endian, as 4,3,2,1: 28 bytes in
  // all.
  std::vector<unsigned char> expected = {4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         2, 0, 0x41, 0, 4, 3, 2, 1};
  EXPECT_EQ(pack(r), expected);
  GlobalRegRecord back;
  ASSERT_EQ(unpack(expected, back), 0u);
  EXPECT_STREQ(back.u.variable.Variable, "A");
  // Unpacking fills MissingFieldMask with every known variable field whose bit the stored mask
  // lacks.
  EXPECT_EQ(back.MissingFieldMask, GLOBALREG_KNOWN_VARIABLE_FIELDS & ~GLOBALREG_V_VARIABLE);
  EXPECT_EQ(back.CheckSum, 0x01020304u);
}

TEST(GlobalRegPacking, EveryTypeRoundTrips) {
  GlobalRegRecord s;
  std::memset(&s, 0, sizeof s);
  s.RecordType = GLOBALREG_RECORD_SERVICE;
  s.FieldMask = GLOBALREG_KNOWN_SERVICE_FIELDS;
  std::strcpy(s.u.service.Name, "svc");
  s.u.service.VersionCode = 0x1122334455667788ull;
  std::strcpy(s.u.service.InstallPath, "/opt/t");
  std::strcpy(s.u.service.GcfModule, "gcf");
  std::strcpy(s.u.service.Comment, "c");
  s.u.service.FixpackNumber = 5;
  s.u.service.InstallerUid = 1000;
  s.u.service.InterimFixLetter = 'b';
  s.u.service.Timestamp = 123456;
  s.u.service.SpecialInstallNumber = 7;
  // Each record is packed and unpacked, and must match the original on all fields with the same
  // FieldMask. The service record sets every known service field, so each of its fields is packed.
  for (const GlobalRegRecord& r : {instance("db1"), variable("s", "v", "x"), s}) {
    std::vector<unsigned char> bytes = pack(r);
    GlobalRegRecord back;
    ASSERT_EQ(unpack(bytes, back), 0u);
    EXPECT_EQ(GlobalReg::MatchRecordFn(GENREG_ALL_FIELDS, &back, &r), 1u);
    EXPECT_EQ(back.FieldMask, r.FieldMask);
  }
}

// The packed variable("s","v","x") starts with the 20-byte header, then Service at byte 20: length
// 2, 's' at 22, its terminator at 23. Each case damages one spot of that layout.
TEST(GlobalRegPacking, DamagedStoredRecordsAreRefused) {
  std::vector<unsigned char> good = pack(variable("s", "v", "x"));
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    u32 rc;
  } cases[] = {
      {"shorter than a header", std::vector<unsigned char>(good.begin(), good.begin() + 10),
       ECF_GENREG_CORRUPTED_RECORD_SIZE},
      {"type 3", [&] { auto b = good; b[0] = 3; return b; }(), ECF_GENREG_CORRUPTED_RECORD_TYPE},
      {"field length past the end", [&] { auto b = good; b[20] = 0xff; return b; }(),
       ECF_GENREG_CORRUPTED_RECORD_SIZE},
      {"a bit without its entry", [&] { auto b = good; b[4] |= 0x10; return b; }(),
       ECF_GENREG_CORRUPTED_RECORD_SIZE},
      {"string without terminator", [&] { auto b = good; b[23] = 'z'; return b; }(),
       ECF_GENREG_CORRUPTED_FIELD_DEFINE},
  };
  // unpack sizes its buffer for every case, so a refusal reports the damage rather than a short
  // buffer.
  for (const Case& c : cases) {
    GlobalRegRecord out;
    EXPECT_EQ(unpack(c.bytes, out), c.rc) << c.what;
  }
  // A stored field longer than its member.
  std::vector<unsigned char> big = {4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 65, 0};
  // Header with mask 1, then a length of 65: 64 'a' and the terminator pushed next, then a 4-byte
  // zero checksum. The length fits in the bytes but not in the record's member, so unpack refuses
  // it.
  big.insert(big.end(), 64, 'a');
  big.push_back(0);
  big.insert(big.end(), 4, 0);
  GlobalRegRecord out;
  EXPECT_EQ(unpack(big, out), ECF_GENREG_CORRUPTED_FIELD_DEFINE);
}

TEST_F(GlobalRegTest, FieldsOfALaterVersionSurviveAChange) {
  // A variable record written by a later version: an extra field (bit 0x400) of 5 bytes.
  GlobalRegRecord v = variable("s", "PATH", "/x");
  std::vector<unsigned char> stored = pack(v);
  std::vector<unsigned char> extra = {0x05, 0x00, 'l', 'a', 't', 'e', 'r'};
  // Inserts the 7 bytes (length 5, then "later") before the 4-byte checksum, so they become the
  // last field entry.
  stored.insert(stored.end() - 4, extra.begin(), extra.end());
  // Byte 5 is the second byte of the little-endian FieldMask, so 0x04 there is bit 0x400.
  stored[5] |= 0x04;  // bit 0x400
  std::vector<unsigned char> file;
  u32 n = static_cast<u32>(stored.size());
  // The file frames each packed record with its length as 4 little-endian bytes.
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<unsigned char>(n >> (8 * i)));
  file.insert(file.end(), stored.begin(), stored.end());
  writeFile(this->file("global.reg"), file);

  GlobalReg reg;
  GlobalRegRecord pattern = variable("s", "PATH", ""), out;
  pattern.FieldMask = GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE;
  ASSERT_EQ(reg.Get(GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE, &pattern, &out), 0u);
  EXPECT_EQ(out.FieldMask & 0x400, 0x400u) << "the later field's bit stays";
  GlobalRegRecord changed = variable("s", "PATH", "/y");
  // The new record's FieldMask lacks 0x400, yet Change keeps the stored record's later field, as
  // the file's bytes and the final mask show.
  ASSERT_EQ(reg.Change(GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE, &pattern, &changed), 0u);
  std::vector<unsigned char> after = readFile(this->file("global.reg"));
  std::string text(after.begin(), after.end());
  EXPECT_NE(text.find(std::string("\x05\x00later", 7)), std::string::npos) << "the 5 bytes are still there";
  ASSERT_EQ(reg.Get(GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE, &pattern, &out), 0u);
  EXPECT_STREQ(out.u.variable.Value, "/y");
  // The three known variable bits (7) plus the kept 0x400.
  EXPECT_EQ(out.FieldMask, GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE | GLOBALREG_V_VALUE | 0x400);
}

// A record read from a file of a later version carries the later field's bit (mask 0x407 for a
// variable record). It goes back into the actions as a pattern or as Change's new record; only a
// new record may not carry it, since this version has no bytes to store for it.
TEST_F(GlobalRegTest, RecordOfALaterVersionGoesBackWhereItCameFromTheFile) {
  constexpr u64 kKey = GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE;
  struct Case {
    const char* what;
    // The action under test. It receives the registry and the record just read, still carrying bit
    // 0x400.
    u32 (*use)(GlobalReg&, GlobalRegRecord&);
    u32 rc;
    bool stillThere;  // the record (with the later field's bytes) is in the file afterwards
    // Value expected from a Get after the action, checked only when stillThere is true.
    const char* value;
  } cases[] = {
      {"get with it as the pattern", [](GlobalReg& r, GlobalRegRecord& read) {
         GlobalRegRecord out;
         return r.Get(kKey | GLOBALREG_V_VALUE, &read, &out);
       }, 0, true, "/x"},
      {"scan with it as the pattern", [](GlobalReg& r, GlobalRegRecord& read) {
         GlobalRegRecord out;
         u32 rc = r.OpenScan();
         if (rc == 0) rc = r.GetNext(kKey, &read, &out);
         r.CloseScan();
         return rc;
       }, 0, true, "/x"},
      {"change to a new value", [](GlobalReg& r, GlobalRegRecord& read) {
         GlobalRegRecord changed = read;
         std::strcpy(changed.u.variable.Value, "/y");
         // The new record carries 0x400 from the file. It is accepted because the stored record
         // has bytes to keep for it.
         return r.Change(kKey, &read, &changed);
       }, 0, true, "/y"},
      {"change to itself", [](GlobalReg& r, GlobalRegRecord& read) { return r.Change(kKey, &read, &read); },
       ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC, true, "/x"},
      {"delete with it as the pattern", [](GlobalReg& r, GlobalRegRecord& read) { return r.Delete(kKey, &read); }, 0,
       false, nullptr},
      {"add of it as a new record", [](GlobalReg& r, GlobalRegRecord& read) {
         GlobalRegRecord other = read;
         std::strcpy(other.u.variable.Variable, "OTHER");
         return r.Add(kKey, &other);
       }, ECF_GENREG_FAILED_TO_VALIDATE_RECORD, true, "/x"},
      {"add of it through the binary format itself", [](GlobalReg& r, GlobalRegRecord& read) {
         GlobalRegRecord other = read;
         std::strcpy(other.u.variable.Variable, "OTHER");
         // This Add goes through the binary format's Add rather than GlobalReg's. The refusal then
         // comes from packing, which has no stored bytes for bit 0x400, instead of from
         // validation.
         return static_cast<GenRegBin&>(r).Add(kKey, &other);
       }, ECF_GENREG_PACKRECORD_FAILURE, true, "/x"},
  };
  // The stored form: Service, Variable and Value, then the later field of 5 bytes.
  std::vector<unsigned char> stored = pack(variable("s", "PATH", "/x"));
  const std::vector<unsigned char> extra = {0x05, 0x00, 'l', 'a', 't', 'e', 'r'};
  stored.insert(stored.end() - 4, extra.begin(), extra.end());
  stored[5] |= 0x04;  // bit 0x400
  std::vector<unsigned char> bytes;
  // The same 4-byte little-endian length frame as in the previous test.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(stored.size() >> (8 * i)));
  bytes.insert(bytes.end(), stored.begin(), stored.end());
  for (const Case& c : cases) {
    // The file is rewritten and a new GlobalReg is built for each case, so no case sees what an
    // earlier one changed.
    writeFile(file("global.reg"), bytes);
    GlobalReg reg;
    GlobalRegRecord pattern = variable("s", "PATH", ""), read;
    pattern.FieldMask = kKey;
    ASSERT_EQ(reg.Get(kKey, &pattern, &read), 0u);
    // 0x407 is the three known variable bits (7) plus the later field's 0x400.
    ASSERT_EQ(read.FieldMask, 0x407u);
    EXPECT_EQ(c.use(reg, read), c.rc) << c.what;
    GlobalRegRecord out;
    u32 found = reg.Get(kKey, &pattern, &out);
    EXPECT_EQ(found == 0, c.stillThere) << c.what;
    if (c.stillThere) {
      EXPECT_STREQ(out.u.variable.Value, c.value) << c.what;
      std::vector<unsigned char> after = readFile(file("global.reg"));
      EXPECT_NE(std::string(after.begin(), after.end()).find(std::string("\x05\x00later", 7)), std::string::npos)
          << c.what << ": the later field's bytes are kept";
    }
    GlobalRegRecord any;
    std::memset(&any, 0, sizeof any);
    // A zeroed pattern with mask 0 matches any record, so NO_MATCHING_RECORD_FOUND shows the file
    // holds no record at all after the delete.
    EXPECT_EQ(reg.Get(0, &any, &out), c.stillThere ? 0u : ECF_GENREG_NO_MATCHING_RECORD_FOUND)
        << c.what << ": nothing was added";
  }
}

TEST_F(GlobalRegTest, ActionsOverTheThreeKinds) {
  GlobalReg reg;
  // The defaults: verification, packed storage and logging on, duplicates off.
  EXPECT_TRUE(reg.isFeatureSet(GENREG_FEATURE_VERIFY));
  EXPECT_TRUE(reg.isFeatureSet(GENREG_FEATURE_PACKED));
  EXPECT_TRUE(reg.isFeatureSet(GENREG_FEATURE_LOG));
  EXPECT_FALSE(reg.isFeatureSet(GENREG_FEATURE_DUPLICATES));
  GlobalRegRecord i = instance("db1"), v = variable("s", "PATH", "/x"), s;
  std::memset(&s, 0, sizeof s);
  s.RecordType = GLOBALREG_RECORD_SERVICE;
  s.FieldMask = GLOBALREG_S_NAME;
  std::strcpy(s.u.service.Name, "svc");
  ASSERT_EQ(reg.Add(GLOBALREG_I_INSTANCENAME, &i), 0u);
  ASSERT_EQ(reg.Add(GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE, &v), 0u);
  ASSERT_EQ(reg.Add(GLOBALREG_S_NAME, &s), 0u);
  // The second Add is refused because an instance with the same InstanceName, its key, already
  // exists.
  EXPECT_EQ(reg.Add(GLOBALREG_I_INSTANCENAME, &i), ECF_GENREG_DUPLICATE_RECORD);
  GlobalRegRecord bad = instance("db2");
  bad.FieldMask = 0;
  // FieldMask 0 fails validation under mask 1, and Add reports it with its own code rather than
  // INVALID_FIELDMASK.
  EXPECT_EQ(reg.Add(1, &bad), ECF_GENREG_FAILED_TO_VALIDATE_RECORD);

  GlobalRegRecord pattern, out;
  std::memset(&pattern, 0, sizeof pattern);
  pattern.RecordType = GLOBALREG_RECORD_SERVICE;
  ASSERT_EQ(reg.Get(0, &pattern, &out), 0u);
  EXPECT_STREQ(out.u.service.Name, "svc");
  pattern.RecordType = 0;
  ASSERT_EQ(reg.Get(0, &pattern, &out), 0u);
  // The instance was added first, so a type-0 pattern returns it.
  EXPECT_EQ(out.RecordType, GLOBALREG_RECORD_INSTANCE) << "type 0: the first record of any type";
  // MissingFieldMask is filled when the record is read back: the known instance fields minus those
  // the record was added with.
  EXPECT_EQ(out.MissingFieldMask, GLOBALREG_KNOWN_INSTANCE_FIELDS & ~i.FieldMask);

  GlobalRegRecord i2 = instance("db1");
  i2.u.instance.StartAtBoot = 0;
  // Change finds the stored record by InstanceName alone and replaces it, here turning StartAtBoot
  // from 1 to 0.
  ASSERT_EQ(reg.Change(GLOBALREG_I_INSTANCENAME, &i, &i2), 0u);
  ASSERT_EQ(reg.Get(GLOBALREG_I_INSTANCENAME, &i, &out), 0u);
  EXPECT_EQ(out.u.instance.StartAtBoot, 0u);
  ASSERT_EQ(reg.Delete(GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE, &v), 0u);
  EXPECT_EQ(reg.Get(GLOBALREG_V_SERVICE | GLOBALREG_V_VARIABLE, &v, &out), ECF_GENREG_NO_MATCHING_RECORD_FOUND);

  // Walk all with mask 0.
  std::memset(&pattern, 0, sizeof pattern);
  ASSERT_EQ(reg.OpenScan(), 0u);
  int count = 0;
  while (reg.GetNext(0, &pattern, &out) == 0) ++count;
  reg.CloseScan();
  // Two records remain: the instance and the service. The variable was deleted, and the duplicate
  // and invalid adds stored nothing.
  EXPECT_EQ(count, 2);
}

TEST_F(GlobalRegTest, PrintRecordLines) {
  GlobalRegRecord v = variable("s", "PATH", "/x");
  v.CheckSum = 7;
  GlobalRegRecord i = instance("db1");
  i.u.instance.VersionCode = 42;
  std::strcpy(i.u.instance.Comment, "hi");
  GlobalRegRecord s;
  std::memset(&s, 0, sizeof s);
  s.RecordType = GLOBALREG_RECORD_SERVICE;
  // A service record prints only the common header lines, then a not-implemented line instead of
  // its fields.
  s.FieldMask = 1;
  struct Case {
    GlobalRegRecord r;
    const char* text;
  } cases[] = {
      {v,
       "   RecordType   = 4\n   FieldMask    = 7\n   MissingFieldMask = 0\n   VariableRecord:\n"
       "      Service  = |s|\n      Variable = |PATH|\n      Value    = |/x|\n      Comment  = ||\n"
       "      CheckSum    = 7\n"},
      {i,
       "   RecordType   = 1\n   FieldMask    = 39\n   MissingFieldMask = 0\n   InstanceRecord:\n"
       "      Service      = |TARN01|\n      VersionCode  = 42\n      InstanceName = |db1|\n"
       "      InstancePath = ||\n      Usage        = ||\n      StartAtBoot  = 1\n      Maintenance  = 0\n"
       "      Comment      = |hi|\n      CheckSum    = 0\n"},
      {s, "   RecordType   = 2\n   FieldMask    = 1\n   MissingFieldMask = 0\nServices record not yet implemented\n"},
  };
  // Texts are printed between bars, so an empty field shows as ||. Instance FieldMask 39 is the
  // mask instance() builds.
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(GlobalReg::PrintRecordFn(&c.r), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
  }
}

TEST(GlobalRegPath, DefaultEnvironmentAndTooLong) {
  ::unsetenv("TARN_GLOBAL_REG_PATHNAME");
  {
    GlobalReg reg;
    // With no environment variable, the path is ./global.reg. The lock and backup names put a dot
    // before the file name, and the temporary name appends .tmp.
    EXPECT_STREQ(reg.path, "./global.reg");
    EXPECT_STREQ(reg.lockPath, ".global.reg.lock");
    EXPECT_STREQ(reg.backupPath, ".global.reg.bkp");
    EXPECT_STREQ(reg.tmpPath, "./global.reg.tmp");
  }
  // 260 characters are more than the path buffers take. Construction keeps the failure in
  // setupCode, and every action returns that code.
  std::string tooLong = "/tmp/" + std::string(255, 'g');  // 260 characters
  ::setenv("TARN_GLOBAL_REG_PATHNAME", tooLong.c_str(), 1);
  {
    GlobalReg reg;
    GlobalRegRecord r = variable("s", "v", "x"), out;
    EXPECT_EQ(reg.setupCode(), ECF_GENREG_GLOBALREG_PATHNAME_VAR_TOO_SMALL);
    EXPECT_EQ(reg.Add(1, &r), ECF_GENREG_GLOBALREG_PATHNAME_VAR_TOO_SMALL);
    EXPECT_EQ(reg.Get(1, &r, &out), ECF_GENREG_GLOBALREG_PATHNAME_VAR_TOO_SMALL);
    EXPECT_EQ(reg.Change(1, &r, &r), ECF_GENREG_GLOBALREG_PATHNAME_VAR_TOO_SMALL);
    EXPECT_EQ(reg.Delete(1, &r), ECF_GENREG_GLOBALREG_PATHNAME_VAR_TOO_SMALL);
    EXPECT_EQ(reg.OpenScan(), ECF_GENREG_GLOBALREG_PATHNAME_VAR_TOO_SMALL);
  }
  ::setenv("TARN_GLOBAL_REG_PATHNAME", "/some/where/g.reg", 1);
  {
    // With the variable set to a full path, the lock file sits in that path's directory:
    // /some/where/g.reg gives /some/where/.g.reg.lock.
    GlobalReg reg(true);
    EXPECT_STREQ(reg.lockPath, "/some/where/.g.reg.lock");
    EXPECT_EQ(reg.setupCode(), 0u);
  }
  ::unsetenv("TARN_GLOBAL_REG_PATHNAME");
}

}  // namespace
