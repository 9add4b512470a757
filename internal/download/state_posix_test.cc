// The resume state file's POSIX mode, file kinds and owners that only POSIX
// has, and lock files that can be removed while held.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "internal/base/temp_dir.h"
#include "internal/download/download_internal.h"
#include "internal/download/file.h"

namespace velquist::download {
namespace {

TEST(StateFilePosixTest, ReadableModeAndNoFifo) {
  std::string tmp = MakeTempDir("velquist-state-");
  ASSERT_FALSE(tmp.empty());
  std::filesystem::path dir(tmp);
  std::string path = (dir / "out.bin.state.json").string();
  ASSERT_TRUE(saveState(path, resumeState{"u", "\"1\"", 9, 4, {true, false, false}}).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0644, 0644u);

  // A FIFO is not read as a state (nor does it block).
  std::string fifo = (dir / "fifo.state.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(loadState(fifo).second);
  std::filesystem::remove_all(dir);
}

// Someone removes a held lock file: the name is free for a new lock, and the
// first holder, letting go, leaves the new holder's file alone.
TEST(OutputLockPosixTest, RemovedLockFileAndOddFileKinds) {
  std::string tmp = MakeTempDir("velquist-lock-");
  ASSERT_FALSE(tmp.empty());
  std::filesystem::path dir(tmp);
  const std::string out = (dir / "out.bin").string();
  auto [first, err1] = LockOutput(out);
  ASSERT_TRUE(err1.ok()) << err1.message();
  ASSERT_EQ(::unlink((out + ".lock").c_str()), 0);
  auto [second, err2] = LockOutput(out);
  ASSERT_TRUE(err2.ok()) << err2.message();
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(out + ".lock"));
  EXPECT_TRUE(LockOutput(out).second);  // still held by the second
  second.reset();
  EXPECT_FALSE(std::filesystem::exists(out + ".lock"));

  // A FIFO at the lock's name is refused at once (and stays).
  const std::string fifo_out = (dir / "fifo.bin").string();
  ASSERT_EQ(::mkfifo((fifo_out + ".lock").c_str(), 0600), 0);
  bool busy = true;
  auto [h, ferr] = lockFile(fifo_out + ".lock", &busy);
  EXPECT_EQ(ferr.message(), "lock " + fifo_out + ".lock: not a regular file");
  EXPECT_FALSE(busy);
  EXPECT_FALSE(h.open());
  std::filesystem::remove_all(dir);
}

// A device, FIFO or socket at the output path is refused before anything
// is sent, with Force as without; a link to one is only a link, replaced
// like any file.
TEST(OutputCheckPosixTest, OnlyRegularFilesAreReplaced) {
  std::string tmp = MakeTempDir("velquist-kind-");
  ASSERT_FALSE(tmp.empty());
  std::filesystem::path dir(tmp);
  const std::string fifo = (dir / "fifo.bin").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = (dir / "sock.bin").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  const std::string link = (dir / "link.bin").string();
  std::filesystem::create_symlink("/dev/null", link);
  const std::string plain = (dir / "plain.bin").string();
  ASSERT_FALSE(writeWholeFile(plain, "x", 0644));

  struct Case {
    std::string path;
    pathKind kind;
    bool special;
  };
  // /dev/null is only looked at, never written.
  const Case cases[] = {
      {fifo, pathKind::special, true},   {sock, pathKind::special, true},
      {"/dev/null", pathKind::special, true}, {link, pathKind::other, false},
      {plain, pathKind::other, false},   {(dir / "missing.bin").string(), pathKind::missing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathKindOf(c.path), c.kind);
    for (bool force : {false, true}) {
      Options o;
      o.URL = "https://h/x";
      o.Candidates = {"127.0.0.1"};
      o.Output = c.path;
      o.Force = force;
      Error err = Check(&o);
      if (c.special) {
        EXPECT_EQ(err.message(), "输出路径不是普通文件：" + c.path) << force;
        // Run refuses it the same way, before any request and any file.
        std::vector<std::string> statuses;
        o.Status = [&statuses](const std::string& s) { statuses.push_back(s); };
        auto [out, rerr] = download::Run(Context(), o);
        EXPECT_EQ(rerr.message(), "输出路径不是普通文件：" + c.path);
        EXPECT_TRUE(statuses.empty());
      } else if (c.kind == pathKind::missing || force) {
        EXPECT_TRUE(err.ok()) << force << ": " << err.message();
      } else {
        EXPECT_EQ(err.message(), "输出文件已存在：" + c.path + "（使用 --force 覆盖）");
      }
    }
  }
  ::close(fd);
  // The special files are still what they were; nothing else appeared
  // beside them.
  EXPECT_EQ(pathKindOf(fifo), pathKind::special);
  EXPECT_EQ(pathKindOf(sock), pathKind::special);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 4u);
  std::filesystem::remove_all(dir);
}

TEST(OwnerPosixTest, AnotherUsersEntries) {
  std::string tmp = MakeTempDir("velquist-owner-");
  ASSERT_FALSE(tmp.empty());
  std::filesystem::path dir(tmp);
  const std::string mine = (dir / "mine").string();
  ASSERT_FALSE(writeWholeFile(mine, "x", 0644));
  EXPECT_FALSE(ownedByAnotherUser(mine));
  EXPECT_FALSE(ownedByAnotherUser((dir / "missing").string()));
  if (::geteuid() != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "giving a file to another user takes root";
  }
  const std::string theirs = (dir / "theirs").string();
  ASSERT_FALSE(writeWholeFile(theirs, "x", 0644));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(ownedByAnotherUser(theirs));
  // The link's own owner counts, not its target's.
  const std::string their_link = (dir / "their-link").string();
  std::filesystem::create_symlink(mine, their_link);
  ASSERT_EQ(::lchown(their_link.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(ownedByAnotherUser(their_link));
  const std::string my_link = (dir / "my-link").string();
  std::filesystem::create_symlink(theirs, my_link);
  EXPECT_FALSE(ownedByAnotherUser(my_link));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velquist::download
