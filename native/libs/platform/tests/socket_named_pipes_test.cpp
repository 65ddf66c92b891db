// The socket pipe facility: names, ownership, stale files, process ids and
// the Windows numbers of its failures.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "linux/socket_paths.hpp"
#include "pipe_test_support.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/socket_named_pipes.hpp"

namespace {

using namespace platform;
using namespace pipe_test;

// Gives a test its own temporary folder, so sockets and locks of parallel runs cannot meet. The
// servers and clients are locals of the test bodies and are gone before the folder is removed.
class SocketPipes : public ::testing::Test {
 protected:
  SocketPipes() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a literal.
    char tmpl[] = "/tmp/hvpipes-XXXXXX";
    folder = ::mkdtemp(tmpl);
    pipes = make_socket_named_pipes(folder);
  }
  ~SocketPipes() override { std::filesystem::remove_all(folder); }

  OsResult<std::unique_ptr<ServerPipe>> create(bool first = true, Dword max_instances = 4,
                                               std::u16string_view path = kPath) {
    // The defaults come from NamedPipeSettings; the first-instance flag is added to the open mode,
    // so whatever bits it already holds survive.
    NamedPipeSettings s;
    s.open_mode |= first ? pipe::kFlagFirstPipeInstance : 0;
    s.max_instances = max_instances;
    return pipes->create_named_pipe(path, s, io.executor());
  }
  // Opens for both directions and only if the pipe exists. The overlapped flag goes with the
  // asynchronous reads and writes that run on the executor.
  OsResult<std::unique_ptr<ClientPipe>> open(std::u16string_view path = kPath) {
    return pipes->create_file(path, pipe::kGenericRead | pipe::kGenericWrite, 0, pipe::kOpenExisting,
                              pipe::kFlagOverlapped, io.executor());
  }

  static constexpr std::u16string_view kPath = u"\\\\.\\pipe\\lockdown_test_ipc";
  Io io;
  std::filesystem::path folder;
  std::shared_ptr<NamedPipes> pipes;
};

TEST(SocketPipeNames, EscapingIsByteExactAndInjective) {
  using socket_pipes::escape_pipe_name;
  EXPECT_EQ(escape_pipe_name("lockdown_notify_ipc"), "lockdown_notify_ipc");
  // A refused byte becomes % and two upper-case hex digits: the slash is 2F, the backslash 5C, the
  // space 20. The percent sign itself becomes %25, otherwise a name that already held "%2F" would
  // collide with an escaped slash.
  EXPECT_EQ(escape_pipe_name("a/b\\c d%"), "a%2Fb%5Cc%20d%25");
  // A leading dot is escaped as well, so a pipe name cannot turn into a hidden file or a relative
  // directory.
  EXPECT_EQ(escape_pipe_name(".hidden"), "%2Ehidden");
  // Names that differ in case stay different files.
  EXPECT_NE(escape_pipe_name("Name"), escape_pipe_name("name"));
  // The two UTF-8 bytes of one letter are escaped one by one, not as a character.
  EXPECT_EQ(escape_pipe_name("\xC3\xA9"), "%C3%A9");
  // The prefix is matched without regard to case, and a path outside the pipe namespace gives no
  // name at all.
  EXPECT_EQ(socket_pipes::pipe_name_of(u"\\\\.\\PIPE\\x"), "x");
  EXPECT_FALSE(socket_pipes::pipe_name_of(u"C:\\x"));
  auto files = socket_pipes::pipe_files("/run/p", "n");
  EXPECT_EQ(files.socket, "/run/p/n.pipe");
  EXPECT_EQ(files.lock, "/run/p/n.lock");
  // sun_path holds 108 bytes on Linux with its terminating null, so a path of 200 name characters
  // has to be shortened to at most 107.
  auto long_files = socket_pipes::pipe_files("/run/p", std::string(200, 'x'));
  EXPECT_LT(long_files.socket.native().size(), 108u);
}

TEST_F(SocketPipes, ClientAndServerExchangeBytesAndSeeEachOthersProcess) {
  auto server = create();
  ASSERT_TRUE(server) << display(server.error());
  EXPECT_TRUE(std::filesystem::exists(pipe_socket_file(folder, kPath)));
  // The wait is started first and its future collected later, because connect() finishes when a
  // client arrives and the client is opened on this thread.
  auto pending = asio::co_spawn(io.executor(), (*server)->connect(), asio::use_future);
  auto client = open();
  ASSERT_TRUE(client) << display(client.error());
  EXPECT_EQ(pending.get(), 0u);
  // Both ends live in this test, so each must report the test's own process id.
  EXPECT_EQ((*server)->client_process_id().value(), own_process_id());
  EXPECT_EQ((*client)->server_process_id().value(), own_process_id());
  EXPECT_EQ(io.run(write_all(**client, "Ping:")).bytes, 5u);
  EXPECT_EQ(io.run(read_bytes(**server, 5)).first, "Ping:");
  EXPECT_EQ(io.run(write_all(**server, "Success:")).bytes, 8u);
  EXPECT_EQ(io.run(read_bytes(**client, 8)).first, "Success:");
  // Dropping the client closes its end. The server's read then meets a broken pipe, while a write
  // may report either of two errors, so both are accepted.
  client->reset();
  std::vector<std::byte> buf(4);
  EXPECT_EQ(io.run((*server)->read(buf)).error, pipe::kErrorBrokenPipe);
  auto w = io.run((*server)->write(bytes("x")));
  EXPECT_TRUE(w.error == pipe::kErrorNoData || w.error == pipe::kWsaEConnReset) << w.error;
}

TEST_F(SocketPipes, AClientThatConnectedBeforeTheServerListenedIsReported) {
  auto server = create();
  ASSERT_TRUE(server);
  // The open succeeds although the server has not called connect() yet; the later connect() must
  // then finish with 0 for the client that is already waiting.
  auto client = open();
  ASSERT_TRUE(client);
  auto pending = asio::co_spawn(io.executor(), (*server)->connect(), asio::use_future);
  EXPECT_EQ(pending.get(), 0u);
  // The first instance is taken by the client that is still open, so a second one is needed for
  // the next client. It may not ask for the first-instance flag.
  auto second = create(false);
  ASSERT_TRUE(second);
  auto gone = open();
  ASSERT_TRUE(gone);
  // This client comes and goes before the server looks. connect() reports that as no data instead
  // of waiting for another client.
  gone->reset();
  EXPECT_EQ(io.run((*second)->connect()), pipe::kErrorNoData);
}

TEST_F(SocketPipes, InstancesOfOneProcessFollowTheFlagAndTheCount) {
  auto first = create(true, 2);
  ASSERT_TRUE(first);
  // An instance exists, so asking to be the first is refused even though the count of 2 still has
  // room.
  EXPECT_TRUE(create(true, 2).error().is_win32(kErrorAccessDenied));
  auto second = create(false, 2);
  ASSERT_TRUE(second);
  // Two of two instances are in use now: the refusal is "busy", not "access denied".
  EXPECT_TRUE(create(false, 2).error().is_win32(pipe::kErrorPipeBusy));
  // Both instances have to go before the name is free, since either one keeps the socket file in
  // place.
  first->reset();
  second->reset();
  // The last instance takes the socket file with it.
  EXPECT_FALSE(std::filesystem::exists(pipe_socket_file(folder, kPath)));
  EXPECT_TRUE(open().error().is_win32(kErrorFileNotFound));
}

TEST_F(SocketPipes, ANameOwnedByAnotherProcessIsRefused) {
  std::filesystem::create_directories(folder);
  auto files = socket_pipes::pipe_files(folder, "lockdown_test_ipc");
  // flock is per open file: a lock taken here stands for another owner.
  int fd = ::open(files.lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a lock that is already held fail the test at once instead of hanging it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(create(true).error().is_win32(kErrorAccessDenied));
  // Leaving out the first-instance flag does not help: further instances may join within the
  // owning process, not across owners.
  EXPECT_TRUE(create(false).error().is_win32(kErrorAccessDenied));
  ::close(fd);
  // Closing the descriptor released the lock. The name can be taken again although nobody deleted
  // the lock file here.
  EXPECT_TRUE(create(true));
}

TEST_F(SocketPipes, AStaleSocketFileIsReplaced) {
  auto file = pipe_socket_file(folder, kPath);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the copied path stays null-terminated.
  std::strncpy(addr.sun_path, file.c_str(), sizeof(addr.sun_path) - 1);
  // bind creates the socket file. Nothing listens on it, which is the state a dead server leaves.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the file stays behind, as after a crash
  // To a client a socket file without a server must look like a missing pipe, not like a refused
  // connection.
  EXPECT_TRUE(open().error().is_win32(kErrorFileNotFound));
  auto server = create();
  ASSERT_TRUE(server) << display(server.error());
  EXPECT_TRUE(open());
}

TEST_F(SocketPipes, DisconnectEndsTheClientsConnection) {
  auto server = create();
  ASSERT_TRUE(server);
  auto client = open();
  ASSERT_TRUE(client);
  // The client is already connected, so this wait can end without a second task.
  EXPECT_EQ(io.run((*server)->connect()), 0u);
  ASSERT_TRUE((*server)->disconnect());
  std::vector<std::byte> buf(4);
  // The two ends see different errors: the client lost its peer, while the server's instance still
  // exists but has nobody connected.
  EXPECT_EQ(io.run((*client)->read(buf)).error, pipe::kErrorBrokenPipe);
  EXPECT_EQ(io.run((*server)->read(buf)).error, pipe::kErrorPipeNotConnected);
  EXPECT_TRUE((*server)->client_process_id().error().is_win32(pipe::kErrorPipeNotConnected));
}

}  // namespace
