// Paths of every kind a user can name, opened as the program opens them: nothing blocks, and only
// what the caller takes is accepted.
#include "vembrolix/common/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vembrolix::common::files {
namespace {

namespace fs = std::filesystem;

struct FilesTest : ::testing::Test {
  FilesTest() : directory(fs::temp_directory_path() / ("orlenta-files-" + std::to_string(::getpid()))) {
    fs::create_directories(directory);
    std::ofstream(directory / "file") << "x\n";
    fs::create_symlink(directory / "file", directory / "link");
    fs::create_directory(directory / "dir");
    ::mkfifo((directory / "fifo").c_str(), 0600);
  }
  ~FilesTest() override { fs::remove_all(directory); }
  fs::path directory;
};

// An empty text: opened; otherwise what the refusal says.
std::string outcome(const Result<UniqueFd>& opened) {
  const auto* error = std::get_if<Error>(&opened);
  return error != nullptr ? error->text : std::string();
}

// The system's error number a failure carries; 0 for a path of a kind refused.
int error_number(const Result<UniqueFd>& opened) {
  const auto* error = std::get_if<Error>(&opened);
  if (error == nullptr || error->code.category() != std::system_category()) return 0;
  return error->code.value();
}

TEST_F(FilesTest, EachKindOfPathIsOpenedOrRefusedAtOnce) {
  struct Case {
    std::string path;
    std::string reading;        // open_for_reading, regular
    std::string reading_pipes;  // open_for_reading, regular or pipe
    std::string appending;      // open_private_append
  };
  const std::string fifo = (directory / "fifo").string();
  const Case cases[] = {
      {(directory / "file").string(), "", "", ""},
      {(directory / "link").string(), "", "", "Too many levels of symbolic links"},
      {(directory / "dir").string(), "Is a directory", "Is a directory", "Is a directory"},
      {(directory / "missing").string(), "No such file or directory", "No such file or directory", ""},
      {(directory / "none" / "x").string(), "No such file or directory", "No such file or directory",
       "No such file or directory"},
      // Neither a writer nor a reader on the other side: an open that blocked would hang here.
      {fifo, "a FIFO, not a regular file", "", "a FIFO, not a regular file"},
      {"/dev/zero", "a character device, not a regular file",
       "a character device, not a regular file or a pipe", "a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(open_for_reading(c.path, ReadKind::regular)), c.reading);
    EXPECT_EQ(outcome(open_for_reading(c.path, ReadKind::regular_or_pipe)), c.reading_pipes);
    EXPECT_EQ(outcome(open_private_append(c.path)), c.appending);
  }
  // A FIFO with a reader is still no file to append to.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(outcome(open_private_append(fifo)), "a FIFO, not a regular file");
  ::close(reader);
  // The system's number comes along for the configuration's error text.
  EXPECT_EQ(error_number(open_for_reading((directory / "none" / "x").string(), ReadKind::regular)), ENOENT);
  EXPECT_EQ(error_number(open_for_reading((directory / "dir").string(), ReadKind::regular)), EISDIR);
  EXPECT_EQ(error_number(open_for_reading(fifo, ReadKind::regular)), 0);
  EXPECT_EQ(std::get<Error>(open_for_reading(fifo, ReadKind::regular)).code, Errc::failed);
}

TEST_F(FilesTest, AppendingTakesOnlyAPrivateFileOfOursWithOneName) {
  const fs::path file = directory / "file";
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(outcome(open_private_append(file.string())), "");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  fs::create_hard_link(file, directory / "second");
  EXPECT_EQ(outcome(open_private_append(file.string())), "a file with a second name (a hard link)");
}

}  // namespace
}  // namespace vembrolix::common::files
