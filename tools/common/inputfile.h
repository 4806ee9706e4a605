// The files the tools are given to read. A tool reads only a regular file: a directory has no
// contents to read (a stream over it fails, or throws, on its first read), and opening a named
// pipe waits for a writer that may never come, so the tool would block for ever. Such a path is
// refused before anything opens it, with a code and a sentence for the tool's message.
#pragma once

#include <cstdint>
#include <string>

namespace tarn::tools {

// 0 when path names a regular file (through symbolic links). Otherwise the refusal's code and
// *why in words: ECF_FILE_IS_A_DIRECTORY, ECF_FILE_UNKNOWN_FILE_TYPE (a named pipe, socket or
// device), or what the file information answered (ECF_FILE_DOESNT_EXIST, ECF_ACCESS_DENIED ...).
// Nothing is opened and nothing is logged.
std::uint32_t CheckInputFile(const char* path, std::string* why) noexcept;

// CheckInputFile, then an open for reading that cannot block: the descriptor in *fd (the caller
// closes it) only when the open file is still a regular file, so a path swapped for a pipe
// between the check and the open is refused too.
std::uint32_t OpenInputFile(const char* path, int* fd, std::string* why) noexcept;

// For code that opens the file by its name (the services library's readers): OpenInputFile, then
// path() names the file opened, as /proc/self/fd/N of the descriptor held while this object
// lives, so what the reader opens is the regular file checked, even when the name was swapped
// for a named pipe meanwhile. Without /proc, path() is the name given.
class PinnedInputFile {
 public:
  PinnedInputFile() noexcept = default;
  ~PinnedInputFile();
  PinnedInputFile(const PinnedInputFile&) = delete;
  PinnedInputFile& operator=(const PinnedInputFile&) = delete;

  // 0, or OpenInputFile's refusal with *why.
  std::uint32_t open(const char* path, std::string* why) noexcept;
  const char* path() const noexcept { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace tarn::tools
