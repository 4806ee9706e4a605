// The stand-in cluster library, loaded by name and bound function by function as its callers
// bind it, over the cluster database of fixtures/cluster.reg.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clusapi.h"
#include "platform/library.h"
#include "platform/regfile.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "test_root.h"

using namespace tarn::platform;

namespace {

// Each test gets its own empty machine (root_) and loads the cluster library by its path, then
// binds the six functions it uses by their exported names, as the library's callers do.
class ClusterTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp stops SetUp and skips the test body, so a failed load never reaches
  // the binds or any call through a null module.
  void SetUp() override {
    module_ = LoadLibraryA(CLUSAPI_LIBRARY);
    ASSERT_NE(module_, nullptr) << GetLastError();
    open_ = Bind<OpenClusterFunction>("OpenCluster");
    close_ = Bind<CloseClusterFunction>("CloseCluster");
    key_ = Bind<GetClusterKeyFunction>("GetClusterKey");
    openKey_ = Bind<ClusterRegOpenKeyFunction>("ClusterRegOpenKey");
    closeKey_ = Bind<ClusterRegCloseKeyFunction>("ClusterRegCloseKey");
    query_ = Bind<ClusterRegQueryValueFunction>("ClusterRegQueryValue");
  }
  // module_ stays null when the load failed, so FreeLibrary only ever receives a loaded module.
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // Bind looks the name up with GetProcAddress and casts the generic FARPROC to F. F must match
  // the export's real signature. A missing export records a failure and yields a null pointer.
  template <typename F>
  F Bind(const char* name) {
    FARPROC f = GetProcAddress(module_, name);
    EXPECT_NE(f, nullptr) << name;
    return reinterpret_cast<F>(f);
  }
  // MakeNode imports fixtures/cluster.reg into this test's machine, which makes it a cluster node.
  // Tests that skip it run on a machine without a cluster key.
  void MakeNode() {
    RegFileError error;
    ASSERT_TRUE(ImportRegFile(std::string(TARN_FIXTURE_DIR) + "/cluster.reg", &error)) << error.ToString();
  }
  // The key of instance TARN1's profile in the cluster database.
  HKEY OpenProfile(HCLUSTER cluster, HKEY* root) {
    *root = key_(cluster, KEY_READ);
    // OpenProfile returns a value, so it can only use EXPECT and not ASSERT. On failure it hands
    // back a null key, which its callers check themselves.
    EXPECT_NE(*root, nullptr) << GetLastError();
    HKEY key = nullptr;
    EXPECT_EQ(openKey_(*root, u"Velk\\TARN\\PROFILES\\TARN1", KEY_READ, &key), 0);
    return key;
  }

  // root_ is constructed before SetUp runs, so the library works against this test's machine.
  // TearDown frees the library before root_ is destroyed.
  tarn::test::TempPlatformRoot root_;
  HMODULE module_ = nullptr;
  OpenClusterFunction open_ = nullptr;
  CloseClusterFunction close_ = nullptr;
  GetClusterKeyFunction key_ = nullptr;
  ClusterRegOpenKeyFunction openKey_ = nullptr;
  ClusterRegCloseKeyFunction closeKey_ = nullptr;
  ClusterRegQueryValueFunction query_ = nullptr;
};

// Without MakeNode even the local cluster (a null name) fails to open, with
// RPC_S_SERVER_UNAVAILABLE. Clearing the last error first proves this call set it.
TEST_F(ClusterTest, MachineWithoutClusterKeyIsNoNode) {
  SetLastError(0);
  EXPECT_EQ(open_(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

// Null and empty names both mean this node's own cluster, and the name is compared without regard
// to case. Any other name fails exactly as a machine with no cluster does. Each opened handle is
// closed again.
TEST_F(ClusterTest, OpensOnlyThisNodesCluster) {
  MakeNode();
  struct {
    const WCHAR* name;
    bool opens;
  } const cases[] = {{nullptr, true}, {u"", true}, {u"TARNCLUS", true}, {u"tarnclus", true}, {u"OTHERCLUS", false}};
  for (const auto& c : cases) {
    SetLastError(0);
    HCLUSTER cluster = open_(c.name);
    EXPECT_EQ(cluster != nullptr, c.opens);
    if (cluster != nullptr) {
      EXPECT_TRUE(close_(cluster));
    } else {
      EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    }
  }
}

// data is the exact byte image the query must return, terminator included, so its size is also the
// size the query must report.
struct ValueCase {
  const char* name;
  const WCHAR* valueName;
  DWORD type;
  std::vector<unsigned char> data;  // what comes back
};

// Appends one u'\0' and returns the UTF-16 units as raw bytes in host order: u"AB" gives 3 units,
// 6 bytes. For the list case the explicit length 6 keeps the inner zeros, and the added unit ends
// the list with two zeros.
std::vector<unsigned char> Wide(std::u16string text) {  // with its terminator
  text.push_back(u'\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  return std::vector<unsigned char>(bytes, bytes + text.size() * sizeof(char16_t));
}

// Value names match without regard to case. A string stored without a terminator must still come
// back with one (u"AB" plus zero). The REG_DWORD case comes back byte for byte as stored.
const ValueCase kValueCases[] = {
    {"ProfileDirectory", u"TARNINSTPROF", REG_SZ, Wide(u"/shared/tarnclus/profiles/TARN1")},
    {"ValueNameInOtherCase", u"tarninstprof", REG_SZ, Wide(u"/shared/tarnclus/profiles/TARN1")},
    {"CodePage1252Character", u"Owner", REG_SZ, Wide(u"Ren\u00e9")},
    {"ListKeepsInnerTerminators", u"Nodes", REG_MULTI_SZ, Wide(std::u16string(u"N1\0N2\0", 6))},
    {"StoredWithoutTerminator", u"Unterminated", REG_SZ, Wide(u"AB")},
    {"NumberAsStored", u"Port", REG_DWORD, {0x50, 0xC3, 0x00, 0x00}},
};

class ClusterValue : public ClusterTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ClusterValue, ComesBackWide) {
  const ValueCase& c = GetParam();
  MakeNode();
  HCLUSTER cluster = open_(nullptr);
  ASSERT_NE(cluster, nullptr);
  HKEY root = nullptr;
  HKEY key = OpenProfile(cluster, &root);
  ASSERT_NE(key, nullptr);
  // The size first, then a buffer one byte short, then the exact buffer.
  DWORD type = 0, size = 0;
  // A null data buffer with a size pointer asks only for the type and the size needed.
  ASSERT_EQ(query_(key, c.valueName, &type, nullptr, &size), 0);
  EXPECT_EQ(type, c.type);
  ASSERT_EQ(size, c.data.size());
  std::vector<unsigned char> buffer(size, 0xAB);
  // One byte short must give ERROR_MORE_DATA and report the full size back. Every byte must still
  // hold the 0xAB fill, so nothing partial is written.
  DWORD shortSize = size - 1;
  EXPECT_EQ(query_(key, c.valueName, &type, buffer.data(), &shortSize), static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(shortSize, size);
  for (unsigned char b : buffer) ASSERT_EQ(b, 0xAB) << "a short buffer is left alone";
  // size now holds the exact requirement from the first query.
  ASSERT_EQ(query_(key, c.valueName, &type, buffer.data(), &size), 0);
  EXPECT_EQ(buffer, c.data);
  EXPECT_EQ(closeKey_(key), 0);
  EXPECT_EQ(closeKey_(root), 0);
  EXPECT_TRUE(close_(cluster));
}

INSTANTIATE_TEST_SUITE_P(Profile, ClusterValue, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing profile key and a missing value both report ERROR_FILE_NOT_FOUND. The null type and
// data pointers show that those outputs are optional.
TEST_F(ClusterTest, MissingKeyAndValue) {
  MakeNode();
  HCLUSTER cluster = open_(nullptr);
  ASSERT_NE(cluster, nullptr);
  HKEY root = key_(cluster, KEY_READ);
  ASSERT_NE(root, nullptr);
  HKEY key = nullptr;
  EXPECT_EQ(openKey_(root, u"Velk\\TARN\\PROFILES\\NOSUCH", KEY_READ, &key), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(openKey_(root, u"Velk\\TARN\\PROFILES\\TARN1", KEY_READ, &key), 0);
  DWORD size = 0;
  EXPECT_EQ(query_(key, u"TARNDASPROF", nullptr, nullptr, &size), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  closeKey_(key);
  closeKey_(root);
  close_(cluster);
}

// The cluster root is the ordinary registry key HKEY_LOCAL_MACHINE\Cluster, opened with exactly
// the rights asked for. A write through a KEY_READ handle is therefore refused with
// ERROR_ACCESS_DENIED.
TEST_F(ClusterTest, RootKeyIsTheClusterDatabaseWithTheRightsAsked) {
  MakeNode();
  HCLUSTER cluster = open_(nullptr);
  ASSERT_NE(cluster, nullptr);
  HKEY root = key_(cluster, KEY_READ);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(RegKeyPath(root), "HKEY_LOCAL_MACHINE\\Cluster");
  const DWORD value = 1;
  EXPECT_EQ(RegSetValueEx(root, "X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  closeKey_(root);
  close_(cluster);
}

// A handle stops working once it is closed: a second close and GetClusterKey both fail with
// ERROR_INVALID_HANDLE. Closing null fails as well.
TEST_F(ClusterTest, ClusterHandlesAreValidated) {
  MakeNode();
  HCLUSTER cluster = open_(nullptr);
  ASSERT_NE(cluster, nullptr);
  ASSERT_TRUE(close_(cluster));
  EXPECT_FALSE(close_(cluster));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(key_(cluster, KEY_READ), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(close_(nullptr));
}

}  // namespace
