// The readers of the kernel's text files behind system information, on fixture files
// (tests/sys/fixtures/sysinfo) and on hostile text made here: lines longer than the reader takes,
// files cut short, files that never end, numbers that do not fit, odd keys and escapes.
#include "osse/sys/sysinfoproc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "test_root.h"

namespace proc = tarn::osse::sysinfo;

namespace {

// Joins the fixture directory, compiled in as TARN_SYSINFO_FIXTURES, with a file name; nothing
// checks that the file exists, so a name like "missing-file.txt" just gives a path the readers
// fail to open.
std::string Fixture(const char* name) { return std::string(TARN_SYSINFO_FIXTURES) + "/" + name; }

// Hostile text is written to a file of a temporary directory and read back through the reader.
class TextFile : public ::testing::Test {
 protected:
  // Every case in a test reuses one name, and std::ofstream truncates by default, so each case
  // reads only its own text; binary mode keeps "\r\n" and other bytes exactly as written.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = root_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Drains a ProcLines reader until next returns null, and for each line checks that length()
  // equals the line's size as a C string, so every test using it also checks that the two agree.
  static std::vector<std::string> Lines(const std::string& path, std::uint32_t* passedOver = nullptr) {
    proc::ProcLines lines(path.c_str());
    std::vector<std::string> all;
    for (const char* line = lines.next(); line != nullptr; line = lines.next()) {
      EXPECT_EQ(lines.length(), std::string(line).size());
      all.emplace_back(line);
    }
    // The passed-over count is read only after the loop, so it covers the whole file, including a
    // last line cut short.
    if (passedOver != nullptr) *passedOver = lines.linesPassedOver();
    return all;
  }

  // Write places every file under root_.path().
  tarn::test::TempPlatformRoot root_;
};

// ---- The line reader ------------------------------------------------------------------------

TEST_F(TextFile, LinesAreTakenOnlyWhole) {
  // longest is exactly kProcLineMax bytes and must come back whole; tooLong is one byte more and
  // must be dropped and counted. Together they pin the limit at kProcLineMax bytes, not counting
  // the line feed.
  const std::string longest(proc::kProcLineMax, 'x');
  const std::string tooLong(proc::kProcLineMax + 1, 'y');
  const std::string huge(100000, 'z');  // spans many reads of the reader's buffer
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
    std::uint32_t passedOver;
  };
  // A line without its final line feed is never taken but counts as passed over: "a: 1\nb: 2"
  // gives {"a: 1"} and 1. A too-long line costs one count however many reads it spans, and the
  // lines around it are still taken.
  const Case cases[] = {
      {"plain", "a\nbb\n\nccc\n", {"a", "bb", "", "ccc"}, 0},
      {"empty file", "", {}, 0},
      {"last line cut short", "a: 1\nb: 2", {"a: 1"}, 1},
      {"the longest line taken", longest + "\nnext\n", {longest, "next"}, 0},
      {"one byte too long", tooLong + "\nnext\n", {"next"}, 1},
      {"a huge line between two", "before\n" + huge + "\nafter\n", {"before", "after"}, 1},
      {"a huge last line without its end", "before\n" + huge, {"before"}, 1},
      {"carriage returns stay in the line", "a\r\n", {"a\r"}, 0},
  };
  // passedOver starts at 0 for each case, so the count checked is the one Lines wrote.
  for (const Case& c : cases) {
    std::uint32_t passedOver = 0;
    EXPECT_EQ(Lines(Write("lines.txt", c.text), &passedOver), c.lines) << c.what;
    EXPECT_EQ(passedOver, c.passedOver) << c.what;
  }
}

TEST(ProcLines, AFileThatNeverEndsIsReadOnlyUpToTheLimit) {
  // /dev/zero never ends and has no line feed: the reader stops at its limit with nothing taken.
  proc::ProcLines lines("/dev/zero");
  // Opening /dev/zero succeeds, so the null from next comes from the length limit and not from a
  // failed open.
  ASSERT_TRUE(lines.isOpen());
  EXPECT_EQ(lines.next(), nullptr);
  // A second call after the end still gives null rather than reading on.
  EXPECT_EQ(lines.next(), nullptr);
}

TEST(ProcLines, AMissingFileHasNoLinesAndSaysWhy) {
  proc::ProcLines lines("/nonexistent/sysinfo/file");
  EXPECT_FALSE(lines.isOpen());
  // openError keeps the errno of the failed open, ENOENT for a path that does not exist.
  EXPECT_EQ(lines.openError(), ENOENT);
  EXPECT_EQ(lines.next(), nullptr);
  // A null path gives a reader that is not open and yields no lines.
  proc::ProcLines none(nullptr);
  EXPECT_FALSE(none.isOpen());
  EXPECT_EQ(none.next(), nullptr);
}

// ---- Numbers --------------------------------------------------------------------------------

TEST(ProcNumbers, DecimalsThatFitAndTextThatIsNot) {
  // Both parsers run on the same text; each expected value is compared only when that parser
  // accepts the text.
  struct Case {
    const char* text;
    bool plain;               // ParseDecimal accepts it
    std::uint64_t value;      // ... as this
    bool rounded;             // ParseDecimalRounded accepts it
    std::uint64_t roundedTo;  // ... as this
  };
  // Spaces and tabs around the digits are allowed, but signs, inner spaces and unit suffixes are
  // not, and 2^64 itself overflows. Rounding goes half up: "2096.5" gives 2097 and "2096.013"
  // gives 2096. A trailing dot is accepted, a long fraction still rounds to 0, and ".5" needs a
  // whole part. "18446744073709551615.9" is refused because it would round past UINT64_MAX.
  const Case cases[] = {
      {"0", true, 0, true, 0},
      {"  42\t", true, 42, true, 42},
      {"18446744073709551615", true, UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", false, 0, false, 0},
      {"99999999999999999999999", false, 0, false, 0},
      {"-1", false, 0, false, 0},
      {"+1", false, 0, false, 0},
      {"1x", false, 0, false, 0},
      {"1 2", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"   ", false, 0, false, 0},
      {"2096.013", false, 0, true, 2096},
      {"2096.5", false, 0, true, 2097},
      {"2096.", false, 0, true, 2096},
      {"0.49999999999999999999999999", false, 0, true, 0},
      {".5", false, 0, false, 0},
      {"1.2.3", false, 0, false, 0},
      {"2.1GHz", false, 0, false, 0},
      {"18446744073709551615.9", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    // value starts at 7, so an accepted parse must overwrite it to match; for refused text the
    // value is not checked.
    std::uint64_t value = 7;
    EXPECT_EQ(proc::ParseDecimal(c.text, std::string(c.text).size(), &value), c.plain) << '"' << c.text << '"';
    if (c.plain) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    value = 7;
    EXPECT_EQ(proc::ParseDecimalRounded(c.text, std::string(c.text).size(), &value), c.rounded) << '"' << c.text << '"';
    if (c.rounded) {
      EXPECT_EQ(value, c.roundedTo) << c.text;
    }
  }
}

TEST_F(TextFile, OneLineOfNumbers) {
  struct Case {
    const char* text;
    std::size_t asked;
    std::vector<std::uint64_t> known;  // the figures read, in order; the rest unknown
  };
  // ReadNumbers returns how many leading figures it read, stopping at the first text that is not a
  // number. "12 abc 5" gives only 12, and the 5 after it is not taken. Figures beyond those asked
  // for are ignored. A number over 64 bits, or a line without its line feed, gives no figures at
  // all.
  const Case cases[] = {
      {"32000\t1024000000\t500\t32000\n", 4, {32000, 1024000000, 500, 32000}},
      {"18446744073692774399\n", 1, {18446744073692774399ull}},
      {"8192\n", 4, {8192}},
      {"12 abc 5\n", 3, {12}},
      {"1 2 3 4 5\n", 2, {1, 2}},
      {"99999999999999999999\n", 1, {}},
      {"\n", 1, {}},
      {"8192", 1, {}},  // cut short
      {"", 1, {}},
  };
  for (const Case& c : cases) {
    const std::string path = Write("numbers", c.text);
    std::vector<proc::ProcFigure> figures(c.asked);
    // Setting the first figure's known flag beforehand shows that ReadNumbers clears every figure,
    // even the ones it cannot fill.
    figures[0].known = true;  // every figure is cleared first
    EXPECT_EQ(proc::ReadNumbers(path.c_str(), figures.data(), c.asked), c.known.size()) << c.text;
    for (std::size_t i = 0; i < c.asked; ++i) {
      EXPECT_EQ(figures[i].known, i < c.known.size()) << c.text << " #" << i;
      if (i < c.known.size()) {
        EXPECT_EQ(figures[i].value, c.known[i]) << c.text << " #" << i;
      }
    }
  }
  // Even when the file cannot be opened, the known flag is cleared; the stale value 5 is not
  // checked.
  proc::ProcFigure missing{5, true};
  EXPECT_EQ(proc::ReadNumbers("/nonexistent", &missing, 1), 0u);
  EXPECT_FALSE(missing.known);
}

TEST_F(TextFile, ProcessorLists) {
  struct Case {
    const char* text;
    bool valid;
    std::uint32_t count;
  };
  // count is the number of processors named: "0,2,4-7" is 1 + 1 + 4 = 6 and "0-3,8-11" is 4 + 4 =
  // 8. A reversed range, an open range, a trailing comma, an empty line, a missing line feed and a
  // range whose size overflows are all refused.
  const Case cases[] = {
      {"0-1\n", true, 2},  {"0,2,4-7\n", true, 6}, {"3\n", true, 1},      {"0-3,8-11\n", true, 8},
      {"5-3\n", false, 0}, {"0-\n", false, 0},     {"a\n", false, 0},     {"\n", false, 0},
      {"0,\n", false, 0},  {"0-1", false, 0},      {"0-18446744073709551615\n", false, 0},
  };
  for (const Case& c : cases) {
    const std::string path = Write("list", c.text);
    // 99 is a marker; the count is checked only for valid lists.
    std::uint32_t count = 99;
    EXPECT_EQ(proc::ReadCpuListCount(path.c_str(), &count), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(count, c.count) << c.text;
    }
  }
}

// ---- /proc/cpuinfo --------------------------------------------------------------------------

struct CpuCase {
  // Name of a file under the fixture directory.
  const char* fixture;
  // Expected number of processor blocks in the whole file.
  std::uint32_t processors;
  // Figures of the first block; -1 for unknown.
  std::int64_t family, model, stepping, mhz, siblings, cores;
};

class CpuInfoFixture : public ::testing::TestWithParam<CpuCase> {};

// One signed value covers both outcomes: a negative value means the figure must be unknown, and
// anything else means it must be known with exactly that value.
void ExpectFigure(const proc::ProcFigure& figure, std::int64_t expected, const char* what) {
  EXPECT_EQ(figure.known, expected >= 0) << what;
  if (expected >= 0) {
    EXPECT_EQ(figure.value, static_cast<std::uint64_t>(expected)) << what;
  }
}

// processors counts every block, while the other figures come from the first block only.
TEST_P(CpuInfoFixture, FirstProcessorsBlock) {
  const CpuCase& c = GetParam();
  const proc::CpuInfoFacts facts = proc::ReadCpuInfo(Fixture(c.fixture).c_str());
  EXPECT_EQ(facts.processors, c.processors);
  ExpectFigure(facts.family, c.family, "family");
  ExpectFigure(facts.model, c.model, "model");
  ExpectFigure(facts.stepping, c.stepping, "stepping");
  ExpectFigure(facts.mhz, c.mhz, "mhz");
  ExpectFigure(facts.siblings, c.siblings, "siblings");
  ExpectFigure(facts.cores, c.cores, "cores");
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CpuInfoFixture,
    ::testing::Values(
        // The second block's figures (family 15 ...) are not taken.
        CpuCase{"cpuinfo-two-processors.txt", 2, 6, 85, 7, 2101, 8, 4},
        // Blocks without empty lines between them, and no topology or speed at all.
        CpuCase{"cpuinfo-no-topology.txt", 4, -1, -1, -1, -1, -1, -1},
        // The last line has no line feed: its figure may have been cut, so it is not taken.
        CpuCase{"cpuinfo-cut-short.txt", 1, 6, 85, 7, 2100, 8, -1},
        // The first of two keys counts; text where a number belongs and a line without a colon
        // leave their figures unknown.
        CpuCase{"cpuinfo-odd.txt", 1, 6, -1, -1, -1, -1, 4},
        CpuCase{"missing-file.txt", 0, -1, -1, -1, -1, -1, -1}),
    [](const ::testing::TestParamInfo<CpuCase>& info) {
      // Parameter names may hold only letters, digits and underscores, so
      // "cpuinfo-two-processors.txt" becomes "cpuinfo_two_processors_txt".
      std::string name = info.param.fixture;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(TextFile, CpuInfoWithAHugeFlagsLineKeepsTheFiguresAfterIt) {
  // The flags line is 50000 bytes long and sits in the middle of the first block.
  const std::string flags = "flags\t\t: " + std::string(50000, 'f') + "\n";
  const std::string path = Write("cpuinfo", "processor\t: 0\ncpu family\t: 25\n" + flags +
                                                "siblings\t: 4\ncpu cores\t: 2\n\nprocessor\t: 1\n" + flags);
  // The figures after the long line, and the second block's processor line, must still be read.
  const proc::CpuInfoFacts facts = proc::ReadCpuInfo(path.c_str());
  EXPECT_EQ(facts.processors, 2u);
  ExpectFigure(facts.family, 25, "family");
  ExpectFigure(facts.siblings, 4, "siblings");
  ExpectFigure(facts.cores, 2, "cores");
}

// ---- /proc/meminfo, /proc/stat --------------------------------------------------------------

TEST(MemInfo, FiguresInBytes) {
  // meminfo gives sizes in kB, and the reader reports bytes, so each expected value is written as
  // the kB figure times 1024.
  const proc::MemInfoFacts full = proc::ReadMemInfo(Fixture("meminfo-full.txt").c_str());
  ExpectFigure(full.memTotal, 24683572ll * 1024, "MemTotal");
  ExpectFigure(full.memFree, 18847564ll * 1024, "MemFree");
  ExpectFigure(full.memAvailable, 23809920ll * 1024, "MemAvailable");
  ExpectFigure(full.buffers, 42432ll * 1024, "Buffers");
  ExpectFigure(full.cached, 5043336ll * 1024, "Cached");
  ExpectFigure(full.swapTotal, 2097148ll * 1024, "SwapTotal");
  ExpectFigure(full.swapFree, 1048576ll * 1024, "SwapFree");
  ExpectFigure(full.commitLimit, 12341784ll * 1024, "CommitLimit");
  ExpectFigure(full.committed, 449484ll * 1024, "Committed_AS");

  // An old kernel: no MemAvailable and no commit figures; the first MemFree counts; a swap size
  // that does not fit 64 bits once in bytes is unknown rather than wrapped.
  const proc::MemInfoFacts old = proc::ReadMemInfo(Fixture("meminfo-old-kernel.txt").c_str());
  ExpectFigure(old.memTotal, 1048576ll * 1024, "MemTotal");
  ExpectFigure(old.memFree, 262144ll * 1024, "MemFree");
  ExpectFigure(old.memAvailable, -1, "MemAvailable");
  // SwapTotal in kB overflows 64 bits once multiplied by 1024, so it must be unknown rather than
  // wrapped.
  ExpectFigure(old.swapTotal, -1, "SwapTotal");
  // A zero is a known figure, distinct from an unknown one.
  ExpectFigure(old.swapFree, 0, "SwapFree");
  ExpectFigure(old.committed, -1, "Committed_AS");
}

TEST_F(TextFile, KeyedFiguresWithAndWithoutUnit) {
  // "VmSize" carries a kB unit and is scaled by 1024, while "Threads" has no unit and is taken as
  // is. "VmRSS 5 kB" has no colon, so it stays unknown. "Name" holds text rather than a number,
  // and the "kB" line is a key that was not asked for.
  const std::string path = Write("status", "Name:\ttest\nVmSize:\t  123456 kB\nThreads:\t7\nVmRSS 5 kB\nkB:\t kB\n");
  proc::ProcFigure vmSize, threads, rss, name;
  // Each KeyedFigure pairs a key with the figure it fills; the count of keys is passed separately.
  const proc::KeyedFigure keys[] = {{"VmSize", &vmSize}, {"Threads", &threads}, {"VmRSS", &rss}, {"Name", &name}};
  proc::ReadKeyedFigures(path.c_str(), keys, 4);
  ExpectFigure(vmSize, 123456ll * 1024, "VmSize");
  ExpectFigure(threads, 7, "Threads");
  ExpectFigure(rss, -1, "VmRSS");
  ExpectFigure(name, -1, "Name");
}

TEST(CpuTimes, TheLineOfAllProcessors) {
  // The expected times are the figures of the aggregate "cpu" line in the fixture, in the kernel's
  // column order.
  const proc::CpuTimes full = proc::ReadCpuTimes(Fixture("stat-full.txt").c_str());
  ASSERT_TRUE(full.known);
  EXPECT_EQ(full.user, 600u);
  EXPECT_EQ(full.nice, 100u);
  EXPECT_EQ(full.system, 200u);
  EXPECT_EQ(full.idle, 900u);
  EXPECT_EQ(full.iowait, 100u);
  EXPECT_EQ(full.irq, 50u);
  EXPECT_EQ(full.softirq, 50u);
  EXPECT_EQ(full.steal, 0u);
  // Only "cpu0" lines, or fewer than four figures: not the line this reader knows.
  EXPECT_FALSE(proc::ReadCpuTimes(Fixture("stat-no-total.txt").c_str()).known);
  // The whole line is refused, not partly filled, when it has fewer than four figures.
  EXPECT_FALSE(proc::ReadCpuTimes(Fixture("stat-short.txt").c_str()).known);
  EXPECT_FALSE(proc::ReadCpuTimes("/nonexistent").known);
}

// ---- Mount tables ---------------------------------------------------------------------------

TEST(MountTable, EscapesAndLinesThatDoNotParse) {
  // The reader hands back one entry per next call until the table ends.
  proc::MountTable table(Fixture("mounts-escaped.txt").c_str());
  ASSERT_TRUE(table.isOpen());
  std::vector<std::vector<std::string>> entries;
  proc::MountEntry entry;
  while (table.next(&entry)) entries.push_back({entry.device, entry.mountPoint, entry.type, entry.options});
  // Entries arrive in file order with their escapes decoded: octal 040 becomes a space, and tab,
  // line feed and backslash come back as those bytes. Lines that do not parse give no entry but do
  // not end the table.
  const std::vector<std::vector<std::string>> expected = {
      {"proc", "/proc", "proc", "rw,relatime"},
      {"/dev/vda", "/", "ext4", "rw,relatime"},
      {"/dev/sdb1", "/media/My Disk", "vfat", "rw,nosuid"},
      {"server:/export", "/mnt/tab\tand\nfeed\\x", "nfs4", "rw"},
      {"tmpfs", "/media/My Disk/inner", "tmpfs", "rw"},
      {"/dev/sdc1", "/media/My Disk", "vfat", "ro"},
      {"/dev/sdd1", "/media/My Disks", "ext4", "rw"},
  };
  EXPECT_EQ(entries, expected);
}

TEST(MountTable, LinesOfOneEntry) {
  struct Case {
    const char* line;
    bool parses;
    const char* mountPoint;
  };
  // A line needs at least four fields separated by runs of spaces or tabs, and fields after the
  // fourth are ignored. Only a backslash followed by three octal digits whose value fits in one
  // byte is decoded. "\9", "\04" cut at the end of a field and "\400" (256) are kept as written.
  const Case cases[] = {
      {"a /b c d", true, "/b"},
      {"a /b c d 0 0 extra", true, "/b"},
      {"  a\t/b  c   d  ", true, "/b"},
      {"a /b c", false, nullptr},
      {"", false, nullptr},
      {"a /x\\040y c d", true, "/x y"},
      {"a /x\\9y c d", true, "/x\\9y"},     // not an escape: kept as written
      {"a /x\\04 c d", true, "/x\\04"},     // cut escape at the end of a field
      {"a /x\\400 c d", true, "/x\\400"},   // past one byte: not an escape
      {"a /end\\ c d", true, "/end\\"},
  };
  for (const Case& c : cases) {
    proc::MountEntry entry;
    EXPECT_EQ(proc::ParseMountLine(c.line, &entry), c.parses) << c.line;
    if (c.parses) {
      EXPECT_STREQ(entry.mountPoint, c.mountPoint) << c.line;
    }
  }
  // A field longer than kProcLineMax is refused, and so is a null line.
  const std::string tooLong = "a /" + std::string(proc::kProcLineMax, 'x') + " c d";
  proc::MountEntry entry;
  EXPECT_FALSE(proc::ParseMountLine(tooLong.c_str(), &entry));
  EXPECT_FALSE(proc::ParseMountLine(nullptr, &entry));
}

TEST(MountTable, TheMountInEffectAtAPath) {
  struct Case {
    const char* path;
    const char* device;  // null: no entry covers it
  };
  // The test expects the deepest mount point that covers the path, counted on whole path
  // components. When a mount point appears twice, the later entry wins, as with the second
  // "/media/My Disk" mount. A relative path is covered by no entry.
  const Case cases[] = {
      {"/etc/passwd", "/dev/vda"},
      {"/", "/dev/vda"},
      {"/proc", "proc"},
      {"/proc/1/status", "proc"},
      {"/processes", "/dev/vda"},                  // "/proc" does not cover "/processes"
      {"/media/My Disk", "/dev/sdc1"},              // mounted over: the later entry
      {"/media/My Disk/photo.jpg", "/dev/sdc1"},
      {"/media/My Disk/inner/deep", "tmpfs"},
      {"/media/My Disks/x", "/dev/sdd1"},
      {"/mnt/tab\tand\nfeed\\x/file", "server:/export"},
      {"relative/path", nullptr},
  };
  for (const Case& c : cases) {
    proc::MountEntry entry;
    // The fixture is read again for each path.
    const bool found = proc::FindMountOf(Fixture("mounts-escaped.txt").c_str(), c.path, &entry);
    EXPECT_EQ(found, c.device != nullptr) << c.path;
    if (found && c.device != nullptr) {
      EXPECT_STREQ(entry.device, c.device) << c.path;
    }
  }
  proc::MountEntry entry;
  // A table that cannot be opened covers nothing.
  EXPECT_FALSE(proc::FindMountOf("/nonexistent", "/etc", &entry));
}

TEST_F(TextFile, MountTableWithoutARootEntry) {
  // With no "/" entry, "/etc" is covered by nothing. The 5000-byte line between the entries must
  // not stop the search from reaching the deeper "/data/sub" entry.
  const std::string path = Write("mounts", "a /data x rw 0 0\n" + std::string(5000, 'q') + "\nb /data/sub y rw 0 0\n");
  proc::MountEntry entry;
  EXPECT_FALSE(proc::FindMountOf(path.c_str(), "/etc", &entry));
  ASSERT_TRUE(proc::FindMountOf(path.c_str(), "/data/sub/file", &entry));
  // "b" is mounted at /data/sub, which is deeper than "a" at /data.
  EXPECT_STREQ(entry.device, "b");
}

}  // namespace
