// The named mutex across processes: usable only in a folder of the user's
// own, taken in the order its waiters asked whether they are processes or
// threads, and freed when its holder dies, whatever the holder forked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "other_user.h"
#include "platform/named_mutex.h"
#include "platform/turn_queue.h"
#include "wait_child.h"

namespace fpdtest {

using qvtest::WaitChild;

namespace {

namespace fs = std::filesystem;

// A lock folder of this test's own.
struct LockFolder {
  LockFolder() {
    char tmpl[] = "/tmp/qvlock-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~LockFolder() { fs::remove_all(path); }
  std::string path;
};

// Turns taken on the lock file: the holder's and every waiter's.
int Turns(const std::string& lockFile) {
  int fd = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = 0;
  for (off_t at = qv::dev::kFirstTicket; at < qv::dev::kFirstTicket + 256; ++at) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) ++n;
  }
  close(fd);
  return n;
}

bool AwaitTurns(const std::string& lockFile, int n) {
  for (int i = 0; i < 3000; ++i) {
    if (Turns(lockFile) == n) return true;
    usleep(10000);
  }
  return false;
}

// Up to n bytes from fd, waiting at most ms for each.
std::string ReadBounded(int fd, size_t n, int ms) {
  std::string out;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (out.size() < n && poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1) out += c;
  return out;
}

// Every kind of user without a session, with the folder in /tmp that another
// user can make first already made: a home of the user's own that no one else
// may write holds the lock folder; nothing else is used, a folder or lock file
// that another user made least of all, and then the mutex refuses to lock.
TEST(NamedMutexFolder, OnlyAFolderNoOtherUserCanMakeFirstIsUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const uid_t uid = SpareUid();
  if (access(("/run/user/" + std::to_string(uid)).c_str(), F_OK) == 0) GTEST_SKIP() << "the spare user has a session";
  const std::string tmpFolder = TmpLockFolder(uid);
  struct Removed {
    ~Removed() { fs::remove_all(path); }
    std::string path;
  } removed{tmpFolder};
  enum Home { kNoEntry, kOwn, kRoots, kMissing };
  enum Folder { kNone, kOwnFolder, kRootsFolder, kRootsFile };
  const struct {
    const char* name;
    Home home;
    mode_t homeMode;
    Folder folder;  // .qv-locks in the home, made before
    mode_t folderMode;
    bool tmpOwn;  // the /tmp folder the user's own (else another user's)
    bool usable;
  } cases[] = {
      {"a home of its own", kOwn, 0700, kNone, 0, false, true},
      {"a home of its own that others may read", kOwn, 0755, kNone, 0, false, true},
      {"a home of its own, the lock folder made before", kOwn, 0700, kOwnFolder, 0700, false, true},
      {"a home others may write", kOwn, 0775, kNone, 0, true, false},
      {"a home of another user", kRoots, 0755, kNone, 0, true, false},
      {"a home that does not exist", kMissing, 0, kNone, 0, true, false},
      {"no home, the /tmp folder made by another user", kNoEntry, 0, kNone, 0, false, false},
      {"no home, the /tmp folder its own", kNoEntry, 0, kNone, 0, true, false},
      {"a lock folder another user made first", kOwn, 0700, kRootsFolder, 0700, true, false},
      {"a lock folder of its own, open to others", kOwn, 0700, kOwnFolder, 0777, true, false},
      {"a lock file another user made first", kOwn, 0700, kRootsFile, 0700, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmpFolder);
    ASSERT_EQ(mkdir(tmpFolder.c_str(), 0700), 0);
    ASSERT_EQ(chown(tmpFolder.c_str(), c.tmpOwn ? uid : 0, static_cast<gid_t>(-1)), 0);
    std::string home = "/nonexistent-qv-" + std::to_string(getpid());
    if (c.home == kOwn || c.home == kRoots) home = SpareHome::Make(c.home == kOwn ? uid : 0, c.homeMode);
    ASSERT_FALSE(home.empty());
    const std::string folder = home + "/.qv-locks";
    if (c.folder != kNone) {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
      const uid_t folderOwner = c.folder == kRootsFolder ? 0 : uid;
      ASSERT_EQ(chown(folder.c_str(), folderOwner, static_cast<gid_t>(-1)), 0);
      if (c.folder == kRootsFile) {
        const int fd = open((folder + "/Test.lock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        close(fd);
      }
    }
    PasswdWithHome passwd(uid, home);
    pid_t child = fork();
    if (child == 0) {
      if (!(c.home == kNoEntry ? BecomeUser(uid) : BecomeUserWithHome(uid, passwd.path()))) _exit(10);
      qv::dev::NamedMutex m("Test");
      const bool usable = m.usable();
      const bool locked = m.lock();
      if (locked) m.unlock();
      const bool tried = m.try_lock();
      if (tried) m.unlock();
      // It never claims to hold what it cannot keep others out of.
      if (locked != usable || tried != usable) _exit(11);
      if (usable && m.path() != folder + "/Test.lock") _exit(12);
      _exit(usable ? 1 : 0);
    }
    const int rc = WaitChild(child, 60000);
    if (c.home == kOwn || c.home == kRoots) fs::remove_all(home);
    if (rc == kNoNamespace) GTEST_SKIP() << "no mount namespace to give the spare user a home";
    EXPECT_EQ(rc, c.usable ? 1 : 0);
  }
}

// Processes and threads queue alike: each asks only once the one before it
// has its turn, and all get the mutex in that order. The processes are forked
// while the holder holds it: they must wait like the others.
TEST(NamedMutexTurns, ProcessesAndThreadsGetItInTheOrderTheyAsked) {
  LockFolder dir;
  qv::dev::NamedMutex m("Turns", dir.path);
  ASSERT_TRUE(m.usable());
  ASSERT_TRUE(m.lock());
  int order[2];
  ASSERT_EQ(pipe(order), 0);
  const std::string who = "ABCDEF";  // processes at even places, threads at odd
  std::vector<pid_t> children;
  std::vector<std::thread> threads;
  bool queued = true;
  for (size_t i = 0; i < who.size() && queued; ++i) {
    auto take = [&m, fd = order[1], c = who[i]] {
      const bool ok = m.lock();
      (void)!write(fd, ok ? &c : "!", 1);
      if (ok) m.unlock();
    };
    if (i % 2 == 0) {
      pid_t child = fork();
      if (child == 0) {
        take();
        _exit(0);
      }
      children.push_back(child);
    } else {
      threads.emplace_back(take);
    }
    queued = AwaitTurns(m.path(), static_cast<int>(i) + 2);
    EXPECT_TRUE(queued) << who[i] << " took no turn";
  }
  m.unlock();
  EXPECT_EQ(ReadBounded(order[0], children.size() + threads.size(), 60000), who.substr(0, children.size() + threads.size()));
  for (auto& t : threads) t.join();
  for (pid_t child : children) EXPECT_EQ(WaitChild(child, 60000), 0);
  close(order[0]);
  close(order[1]);
  EXPECT_EQ(Turns(m.path()), 0);
  // Free again for anyone.
  qv::dev::NamedMutex other("Turns", dir.path);
  EXPECT_TRUE(other.try_lock());
  other.unlock();
}

// The holder forks a child that lives on and then dies itself: the child
// must not keep the holder's lock alive.
TEST(NamedMutexTurns, AHolderThatDiesFreesItThoughItsChildLivesOn) {
  LockFolder dir;
  // The orphaned child comes back to this process, which reaps it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    qv::dev::NamedMutex m("Death", dir.path);
    if (!m.lock()) _exit(1);
    pid_t child = fork();
    if (child == 0) {
      pause();
      _exit(0);
    }
    (void)!write(ready[1], &child, sizeof child);
    pause();
    _exit(0);
  }
  pid_t child = 0;
  pollfd p{ready[0], POLLIN, 0};
  const bool started = poll(&p, 1, 60000) == 1 && read(ready[0], &child, sizeof child) == sizeof child;
  EXPECT_TRUE(started);
  qv::dev::NamedMutex probe("Death", dir.path);
  if (started) {
    EXPECT_FALSE(probe.try_lock());
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  bool freed = false;
  for (int i = 0; started && i < 3000 && !(freed = probe.try_lock()); ++i) usleep(10000);
  EXPECT_TRUE(freed);
  if (freed) probe.unlock();
  if (child > 0) {
    kill(child, SIGKILL);
    WaitChild(child, 60000);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace fpdtest
