// The tools' input files: a path that is no regular file is refused before anything opens it, and
// a file pinned after its check stays the file that is read, even when its name is swapped for a
// named pipe before the reader opens it by name.
#include "tools/common/inputfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "not_regular_files.h"
#include "osse/diag/ecf.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blanks, quotes, wildcard characters and a multi-byte character in the names.
    dir_ = root_.path() + "/in 'put' *?\xC3\xA9";
    fs::create_directories(dir_);
  }
  tarn::test::TempPlatformRoot root_;
  std::string dir_;
};

// The name is swapped for a named pipe after the pin: opening the pinned path by name reads the
// checked file, without waiting for a writer; the name itself now leads to the pipe.
TEST_F(InputFileTest, APinnedFileIsReadAfterItsNameWasSwappedForAPipe) {
  const std::string name = dir_ + "/dump file";
  std::ofstream(name, std::ios::binary) << "the checked file";
  tarn::tools::PinnedInputFile input;
  std::string why;
  ASSERT_EQ(input.open(name.c_str(), &why), 0u) << why;
  EXPECT_NE(std::string(input.path()), name);  // /proc/self/fd/N where /proc is there
  ASSERT_EQ(std::rename(name.c_str(), (dir_ + "/moved away").c_str()), 0);
  const tarn::test::NamedPipe pipe(name);
  EXPECT_EQ(ReadWhole(input.path()), "the checked file");
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// What is not a regular file is refused with its code and words, and pins nothing.
TEST_F(InputFileTest, WhatIsNotARegularFileIsRefused) {
  const tarn::test::NotRegularFiles files(dir_);
  for (const auto& refused : files.inputs()) {
    tarn::tools::PinnedInputFile input;
    std::string why;
    EXPECT_EQ(input.open(refused.path.c_str(), &why),
              refused.directory ? ECF_FILE_IS_A_DIRECTORY : ECF_FILE_UNKNOWN_FILE_TYPE)
        << refused.what;
    EXPECT_FALSE(why.empty()) << refused.what;
    EXPECT_STREQ(input.path(), "") << refused.what;
  }
  tarn::tools::PinnedInputFile missing;
  std::string why;
  EXPECT_EQ(missing.open((dir_ + "/none").c_str(), &why), ECF_FILE_DOESNT_EXIST);
  EXPECT_EQ(missing.open("", &why), ECF_INVALID_PARAMETER);
}

// A second open lets the first file go and pins the second.
TEST_F(InputFileTest, ASecondOpenPinsTheSecondFile) {
  std::ofstream(dir_ + "/one") << "one";
  std::ofstream(dir_ + "/two") << "two";
  tarn::tools::PinnedInputFile input;
  std::string why;
  ASSERT_EQ(input.open((dir_ + "/one").c_str(), &why), 0u);
  ASSERT_EQ(input.open((dir_ + "/two").c_str(), &why), 0u);
  EXPECT_EQ(ReadWhole(input.path()), "two");
}

}  // namespace
