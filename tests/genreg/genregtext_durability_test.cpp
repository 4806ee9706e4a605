// Variable files under several processes at once and under writers killed in the middle of an
// update: no update is lost, and every line an update does not touch keeps its bytes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "genreg/genregrecords.h"
#include "genreg_test_util.h"

namespace {

using namespace genregtest;

std::string readText(const std::string& path) {
  auto bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Fills a variable record (whose pointers point into its own line, so it is never copied).
void varval(GenRegVarValRecord* r, const std::string& name, const std::string& value) {
  GenRegVarVal::ParseLineFn(r, (name + " = " + value).c_str());
}

const char kHeader[] =
    "# Shared settings\r\n"
    "\n"
    "   INDENTED   =   keep me   # spaced\n"
    "QUOTED = \"a  b\"\n"
    "no equal sign here\n"
    "CONT = one \\\n"
    "   two\n";

class TextDurabilityTest : public TempDirTest {
 protected:
  std::string path() const { return file("shared.cfg"); }
};

TEST_F(TextDurabilityTest, SixProcessesChangingOneFileLoseNothing) {
  constexpr int kProcs = 6, kEach = 30;
  std::string initial = kHeader;
  for (int p = 0; p < kProcs; ++p) initial += "P" + std::to_string(p) + " = start\n";
  writeFile(path(), std::vector<unsigned char>(initial.begin(), initial.end()));
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      GenRegVarVal reg(path().c_str(), nullptr);
      reg.setFeature(GENREG_FEATURE_CONTINUATION);
      int failures = 0;
      const std::string mine = "P" + std::to_string(p);
      for (int n = 0; n < kEach; ++n) {
        GenRegVarValRecord pattern, value, added;
        varval(&pattern, mine, "");
        varval(&value, mine, std::to_string(n));
        if (reg.Change(GENREG_VARVAL_VARIABLE, &pattern, &value) != 0) ++failures;
        varval(&added, "Q" + std::to_string(p) + "_" + std::to_string(n), std::to_string(n));
        if (reg.Add(GENREG_VARVAL_VARIABLE, &added) != 0) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) ASSERT_GE(pid, 0);
  for (pid_t pid : pids) EXPECT_EQ(waitExit(pid), 0) << "every update of every process succeeded";

  const std::string text = readText(path());
  EXPECT_EQ(text.substr(0, std::strlen(kHeader)), kHeader) << "untouched lines keep every byte";
  GenRegVarVal reg(path().c_str(), nullptr);
  for (int p = 0; p < kProcs; ++p) {
    std::int32_t last = -1;
    EXPECT_TRUE(reg.GetSintValue(("P" + std::to_string(p)).c_str(), &last));
    EXPECT_EQ(last, kEach - 1) << "process " << p << ": its last change is in";
    for (int n = 0; n < kEach; ++n) {
      std::int32_t v = -1;
      EXPECT_TRUE(reg.GetSintValue(("Q" + std::to_string(p) + "_" + std::to_string(n)).c_str(), &v)) << p << "/" << n;
    }
  }
  EXPECT_FALSE(exists(path() + ".tmp"));
}

// A writer changing one variable again and again, killed at a random moment in each round: the
// file always reads whole, the variable holds the last reported value or the one in flight, and
// every other line is byte for byte what it was.
TEST_F(TextDurabilityTest, KilledWriterLeavesOtherLinesIntact) {
  const std::string before = std::string(kHeader) + "COUNTER = 0\n# trailing comment\n";
  writeFile(path(), std::vector<unsigned char>(before.begin(), before.end()));
  const std::string prefix = kHeader, suffix = "# trailing comment\n";
  std::mt19937 random(4242);
  int done = 0;
  int kills = 0;
  for (int round = 0; round < 150; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      GenRegVarVal reg(path().c_str(), nullptr);
      reg.setFeature(GENREG_FEATURE_CONTINUATION);
      for (int n = done + 1;; ++n) {
        GenRegVarValRecord pattern, value;
        varval(&pattern, "COUNTER", "");
        varval(&value, "COUNTER", std::to_string(n));
        if (reg.Change(GENREG_VARVAL_VARIABLE, &pattern, &value) != 0) ::_exit(1);
        if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(2);
      }
    }
    ::close(fds[1]);
    // Every other round the writer first gets one change through, so that the rounds go on
    // from ever newer files whatever the speed of the disk.
    int reported = done, n;
    if (round % 2 == 1 && ::read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    ::usleep(static_cast<useconds_t>(random() % 3000));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(waitExit(pid), 128 + SIGKILL) << "the writer failed on its own at round " << round;
    ++kills;
    while (::read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    ::close(fds[0]);

    const std::string text = readText(path());
    ASSERT_EQ(text.substr(0, prefix.size()), prefix) << "round " << round;
    ASSERT_GE(text.size(), prefix.size() + suffix.size());
    ASSERT_EQ(text.substr(text.size() - suffix.size()), suffix) << "round " << round;
    GenRegVarVal reg(path().c_str(), nullptr);
    std::int32_t value = -1;
    ASSERT_TRUE(reg.GetSintValue("COUNTER", &value)) << "round " << round;
    ASSERT_TRUE(value == reported || value == reported + 1) << "round " << round << ": " << value << " after " << reported;
    done = value;
  }
  EXPECT_GE(kills, 100);
  EXPECT_GT(done, 0) << "the writers got changes through";
  GenRegVarVal reg(path().c_str(), nullptr);
  GenRegVarValRecord pattern, value;
  varval(&pattern, "COUNTER", "");
  varval(&value, "COUNTER", "final");
  ASSERT_EQ(reg.Change(GENREG_VARVAL_VARIABLE, &pattern, &value), 0u);
  EXPECT_EQ(readText(path()), prefix + "COUNTER = final\n" + suffix);
  EXPECT_FALSE(exists(path() + ".tmp"));
}

}  // namespace
