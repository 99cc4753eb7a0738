#pragma once
// End-to-end test support: start the real tillbrook binary, wait until it accepts on port 3000,
// capture its standard output and error, stop it; run client commands (curl, nghttp, node) and
// capture theirs. Header-only so that every test executable can include it without a library.
//
//   auto server = tillbrook::testing::Server::start({.args = {"--model", "x"}});
//   ASSERT_TRUE(server->ready()) << server->stderr_text();
//   auto reply = tillbrook::testing::run({"curl", "-s", "http://127.0.0.1:3000/"});
//
// Waiting is by polling the port or the process (never a fixed sleep standing in for a result).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tillbrook::testing {

inline constexpr int kServerPort = 3000;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory for one test's files, under the build tree.
inline std::filesystem::path scratch_dir(const std::string& name) {
#ifdef TILLBROOK_BINARY_DIR
    std::filesystem::path root = std::filesystem::path(TILLBROOK_BINARY_DIR) / "test-scratch";
#else
    std::filesystem::path root = std::filesystem::temp_directory_path() / "tillbrook-test-scratch";
#endif
    std::filesystem::path dir = root / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// True when process `pid` itself holds the socket listening on TCP `port` (IPv4): the
// listening socket's inode from /proc/net/tcp is among the process's descriptors. Tells our
// server apart from another one that took the port first.
inline bool process_listens_on(pid_t pid, int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    std::vector<std::string> inodes;
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && local.ends_with(port_hex)) inodes.push_back("socket:[" + inode + "]");
    }
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        for (const std::string& inode : inodes) {
            if (target == inode) return true;
        }
    }
    return false;
}

struct SpawnOptions {
    std::vector<std::string> argv;                             // argv[0] is looked up on PATH
    std::vector<std::pair<std::string, std::string>> env;      // set (or overridden) for the child
    std::vector<std::string> unset_env;                        // removed from the child's environment
    std::filesystem::path cwd;                                 // empty: the current directory
    std::filesystem::path stdin_file;                          // empty: /dev/null
    std::filesystem::path stdout_file;
    std::filesystem::path stderr_file;
};

// Starts a child process with its output redirected to files; returns its pid, or -1.
inline pid_t spawn(const SpawnOptions& options) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : options.env) replaced = replaced || key == name;
        for (const auto& key : options.unset_env) replaced = replaced || key == name;
        if (!replaced) env_strings.push_back(entry);
    }
    for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls until exec.
    const char* in_path = options.stdin_file.empty() ? "/dev/null" : options.stdin_file.c_str();
    const int in = ::open(in_path, O_RDONLY);
    const int out = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::setpgid(0, 0);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

struct CommandResult {
    int exit_code = -1;  // -1 when the command could not run or was killed
    std::string out;
    std::string err;
};

// Runs a command to its end and captures its output. `stdin_bytes` is fed as its input.
inline CommandResult run(const std::vector<std::string>& argv, std::string_view stdin_bytes = {},
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         const std::filesystem::path& cwd = {}) {
    static int counter = 0;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tillbrook-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    SpawnOptions options{argv, env, {}, cwd, {}, dir / "out", dir / "err"};
    if (!stdin_bytes.empty()) {
        write_file(dir / "in", stdin_bytes);
        options.stdin_file = dir / "in";
    }
    CommandResult result;
    const pid_t pid = spawn(options);
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    }
    result.out = read_file(dir / "out");
    result.err = read_file(dir / "err");
    std::filesystem::remove_all(dir);
    return result;
}

struct ServerOptions {
    std::vector<std::string> args;                         // command-line arguments of tillbrook
    std::vector<std::pair<std::string, std::string>> env;  // extra environment
    std::vector<std::string> unset_env = {"SPDLOG_LEVEL"}; // removed from the environment
    std::filesystem::path cwd;                             // empty: a fresh scratch directory
#ifdef TILLBROOK_EXECUTABLE
    std::string executable = TILLBROOK_EXECUTABLE;
#else
    std::string executable = "tillbrook";
#endif
    std::chrono::milliseconds timeout{180000};  // for the port to be free (other suites may hold it) and accepting
};

// A running tillbrook process. Killed (SIGKILL) and reaped when destroyed.
class Server {
public:
    // Waits until port 3000 is free, starts the binary and waits until it accepts. When another
    // process takes the port in between, the start is retried until the timeout.
    static std::unique_ptr<Server> start(ServerOptions options = {}) {
        std::unique_ptr<Server> server(new Server());
        server->dir_ = scratch_dir("server");
        const auto deadline = std::chrono::steady_clock::now() + options.timeout;
        std::vector<std::string> argv{options.executable};
        argv.insert(argv.end(), options.args.begin(), options.args.end());
        SpawnOptions spawn_options{argv, options.env, options.unset_env,
                                   options.cwd.empty() ? server->dir_ : options.cwd, {},
                                   server->dir_ / "stdout", server->dir_ / "stderr"};
        while (std::chrono::steady_clock::now() < deadline) {
            while (port_accepts(kServerPort) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            server->pid_ = spawn(spawn_options);
            server->reaped_ = false;
            server->exit_status_ = -1;
            if (server->pid_ <= 0) return server;
            while (std::chrono::steady_clock::now() < deadline) {
                if (server->exited()) break;
                if (process_listens_on(server->pid_, kServerPort) && port_accepts(kServerPort)) {
                    server->ready_ = true;
                    return server;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Still running but never ready: it is stopped (by the destructor) and reported.
            if (!server->exited()) break;
            // It ended (most likely another server took the port first): try again.
        }
        return server;
    }

    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // True once the process listens on port 3000 and the port accepts connections.
    bool ready() const { return ready_; }

    std::string stdout_text() const { return read_file(dir_ / "stdout"); }
    std::string stderr_text() const { return read_file(dir_ / "stderr"); }
    const std::filesystem::path& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    // Kills the process and waits for it; returns how it ended (exit code, or -signal).
    int stop() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        return exit_status_;
    }

    // Non-blocking: true when the process has ended (then exit_status() tells how).
    bool exited() {
        if (pid_ <= 0) return true;
        if (reaped_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        }
        return false;
    }
    int exit_status() const { return exit_status_; }

    // Waits (polling) until the process ends by itself or the timeout passes.
    bool wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (exited()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exited();
    }

private:
    Server() = default;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
    bool reaped_ = false;
    int exit_status_ = -1;
};


}  // namespace tillbrook::testing
