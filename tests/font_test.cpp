// The font lookup reads XDG_CONFIG_HOME, HOME and the working directory: every test here gets a
// fresh scratch directory as its working directory and its own configuration home, and puts the
// old ones back afterwards. This executable holds no other tests.
#include "font.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tillbrook {
namespace {

namespace fs = std::filesystem;

// SetUp fails every fixture test when this system font is absent; its bytes serve as the valid
// font in every case.
constexpr const char* kFontPath = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& bytes) {
    // A bare file name has an empty parent, so "." (which already exists) is created instead.
    fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A one-route HTTP server on 127.0.0.1 that answers every connection with the same raw
// response and counts the requests.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The address keeps port 0, so the kernel picks a free port and getsockname reads it back.
        // A failure is recorded, but construction goes on.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "cannot listen on the loopback interface";
        port_ = ntohs(address.sin_port);
        // The server thread starts only after port_ is set, so url() is valid as soon as the
        // constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes the blocked accept4 return an error, so serve
    // returns and join can finish; the descriptor is closed only after the thread is done with it.
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/assets/Arial.ttf"; }
    int requests() const { return requests_; }

private:
    void serve() {
        for (;;) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // Reads only up to the end of the request headers, or until the peer closes; any
            // request body is ignored.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, std::size_t(n));
            }
            // Only a GET of the exact path that url() names is counted, so the refused and unused
            // addresses never add to requests().
            if (request.starts_with("GET /assets/Arial.ttf ")) ++requests_;
            // send may take only part of the response, so it loops from the offset already sent;
            // MSG_NOSIGNAL keeps a client that has gone away from raising SIGPIPE.
            for (std::size_t sent = 0; sent < response_.size();) {
                ssize_t n = ::send(client, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += std::size_t(n);
            }
            ::shutdown(client, SHUT_WR);
            while (::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(client);
        }
    }

    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the server thread increments it while the test thread reads it.
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Collects what the font lookup prints.
struct Console {
    std::string text;
    // The sink captures this, so the Console must outlive every call that uses its sink.
    ConsoleSink sink() {
        return [this](std::string_view written) { text += written; };
    }
};

// Content-Length is the exact body size, and Connection: close matches the server closing after
// each response.
std::string ok_response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: font/ttf\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class FontLookup : public testing::Test {
protected:
    void SetUp() override {
        font_ = read_text(kFontPath);
        ASSERT_FALSE(font_.empty()) << "missing test font " << kFontPath << " (Debian package fonts-liberation)";
        // Scratch directories live under the build tree; mkdtemp fills in the XXXXXX in place, so
        // pattern holds the created path afterwards.
        fs::path scratch_root = fs::path(TILLBROOK_BINARY_DIR) / "test-scratch";
        fs::create_directories(scratch_root);
        std::string pattern = (scratch_root / "font_test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        config_ = scratch_ / "config";
        work_ = scratch_ / "work";
        fs::create_directories(work_);
        // The old working directory is saved before switching, and TearDown returns to it.
        old_cwd_ = fs::current_path();
        fs::current_path(work_);
        // Only variables that are set are recorded, so TearDown restores exactly those.
        for (const char* name : {"XDG_CONFIG_HOME", "HOME"})
            if (const char* value = std::getenv(name)) old_env_.emplace_back(name, value);
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        ::setenv("no_proxy", "127.0.0.1", 1);
        // A fixed umask of 022 makes the mode of a downloaded file predictable: 0666 becomes 0644.
        old_umask_ = ::umask(022);
    }
    // The empty checks cover a SetUp that stopped at a failed assertion before these paths were
    // set.
    void TearDown() override {
        ::umask(old_umask_);
        ::unsetenv("XDG_CONFIG_HOME");
        for (const auto& [name, value] : old_env_) ::setenv(name.c_str(), value.c_str(), 1);
        if (!old_cwd_.empty()) fs::current_path(old_cwd_);
        std::error_code ignored;
        if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
    }

    // Lists the working directory, so a test can check that a download left only the final file
    // and no temporary.
    std::vector<std::string> scratch_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(work_)) names.push_back(entry.path().filename().string());
        return names;
    }

    std::string font_;
    fs::path scratch_, config_, work_, old_cwd_;
    std::vector<std::pair<std::string, std::string>> old_env_;
    mode_t old_umask_ = 022;
};

// The server answers with bytes that are not a font, so any download would fail, and a request
// count of zero shows each installed copy was found first.
TEST_F(FontLookup, ReadsAnInstalledFontSilentlyWithoutNetwork) {
    LoopbackServer server(ok_response("not a font"));
    struct Case {
        const char* name;
        std::optional<std::string> xdg;  // XDG_CONFIG_HOME; HOME is always the scratch directory
        fs::path installed;              // relative to the scratch directory
    };
    const Case cases[] = {
        {"configuration home", config_.string(), "config/Ultralytics/Arial.ttf"},
        {"HOME/.config without XDG_CONFIG_HOME", std::nullopt, "home/.config/Ultralytics/Arial.ttf"},
        {"HOME/.config when XDG_CONFIG_HOME is relative", "relative/config", "home/.config/Ultralytics/Arial.ttf"},
        {"working directory", config_.string(), "work/Arial.ttf"},
    };
    // Each case installs the font in one location and removes it at the end, so a later case
    // cannot succeed on an earlier case's file.
    for (const Case& c : cases) {
        ::setenv("HOME", (scratch_ / "home").c_str(), 1);
        if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        write_text(scratch_ / c.installed, font_);
        Console out;
        auto font = find_or_fetch_font(server.url(), out.sink());
        EXPECT_TRUE(font.ok()) << c.name << ": " << (font.ok() ? "" : font.error().message);
        EXPECT_EQ(out.text, "") << c.name;
        fs::remove(scratch_ / c.installed);
    }
    EXPECT_EQ(server.requests(), 0);
}

// A readable font in the configuration home and unreadable junk in the working directory: success
// shows the configuration home is tried first.
TEST_F(FontLookup, PrefersTheConfigurationHomeOverTheWorkingDirectory) {
    write_text(config_ / "Ultralytics" / "Arial.ttf", font_);
    write_text(work_ / "Arial.ttf", "junk that FreeType cannot read");
    Console out;
    // Nothing listens on port 9, so success here cannot come from a download.
    auto font = find_or_fetch_font("http://127.0.0.1:9/unused", out.sink());
    EXPECT_TRUE(font.ok()) << (font.ok() ? "" : font.error().message);

    fs::remove(config_ / "Ultralytics" / "Arial.ttf");
    // Once the good copy is gone, the junk file in the working directory is found and loaded, so
    // the lookup fails at loading rather than downloading, and nothing is printed.
    auto unusable = find_or_fetch_font("http://127.0.0.1:9/unused", out.sink());
    ASSERT_FALSE(unusable.ok());
    EXPECT_TRUE(unusable.error().message.starts_with("Failed to load font: ")) << unusable.error().message;
    EXPECT_EQ(out.text, "");
}

TEST_F(FontLookup, DownloadsOnceIntoTheWorkingDirectory) {
    LoopbackServer server(ok_response(font_));
    Console first;
    auto font = find_or_fetch_font(server.url(), first.sink());
    ASSERT_TRUE(font.ok()) << font.error().message;
    EXPECT_EQ(first.text, "Downloading font...\nFont saved at: \"Arial.ttf\"\n");
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(read_text(work_ / "Arial.ttf"), font_);
    // The download must end as just this file in the working directory.
    EXPECT_EQ(scratch_entries(), std::vector<std::string>{"Arial.ttf"}) << "no temporary file is left behind";
    struct stat info {};
    ASSERT_EQ(::stat((work_ / "Arial.ttf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "0666 narrowed by the umask 022";

    // The second lookup finds the saved file, prints nothing, and sends no new request.
    Console second;
    EXPECT_TRUE(find_or_fetch_font(server.url(), second.sink()).ok());
    EXPECT_EQ(second.text, "");
    EXPECT_EQ(server.requests(), 1);
}

// Extra bytes follow the announced length; the saved file must hold exactly the announced body.
TEST_F(FontLookup, KeepsAtMostContentLengthBytes) {
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(font_.size()) +
                           "\r\nConnection: close\r\n\r\n" + font_ + "trailing bytes past the announced length";
    LoopbackServer server(response);
    Console out;
    ASSERT_TRUE(find_or_fetch_font(server.url(), out.sink()).ok());
    EXPECT_EQ(read_text(work_ / "Arial.ttf"), font_);
}

// Covers a non-200 status, a missing length, a length with a plus sign, a non-numeric length, a
// length too large for any integer, and a body shorter than its length.
TEST_F(FontLookup, FailedDownloadsNameTheAddressAndWriteNothing) {
    struct Case {
        std::string response;
        std::string reason;  // found in the message after "> Failed to download font: <address>: "
    };
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found", "404"},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + font_, "missing Content-Length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: +12\r\nConnection: close\r\n\r\ntwelve bytes", "Content-Length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: twelve\r\nConnection: close\r\n\r\ntwelve bytes", "Content-Length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\nConnection: close\r\n\r\nx",
         "Content-Length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort body", ""},
    };
    for (const Case& c : cases) {
        LoopbackServer server(c.response);
        Console out;
        auto font = find_or_fetch_font(server.url(), out.sink());
        ASSERT_FALSE(font.ok()) << c.reason;
        std::string prefix = "> Failed to download font: " + server.url() + ": ";
        const std::string& message = font.error().message;
        EXPECT_TRUE(message.starts_with(prefix)) << message;
        // The search starts after the prefix, so the reason must appear in the part naming the
        // cause; the empty reason of the short-body case matches any message.
        EXPECT_NE(message.find(c.reason, prefix.size()), std::string::npos) << message;
        EXPECT_EQ(out.text, "Downloading font...\n");
        // A failed download must leave no file, partial or temporary, in the working directory.
        EXPECT_TRUE(scratch_entries().empty()) << c.reason;
    }

    // Nobody listens on the discard port of the loopback interface.
    Console out;
    // A refused connection fails with the same address prefix.
    auto refused = find_or_fetch_font("http://127.0.0.1:9/Arial.ttf", out.sink());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("> Failed to download font: http://127.0.0.1:9/Arial.ttf: "))
        << refused.error().message;
}

// A well-formed HTTP reply whose body is not a font fails at loading, not at downloading.
TEST_F(FontLookup, DownloadedBytesMustBeAFont) {
    LoopbackServer server(ok_response("<html>moved</html>"));
    Console out;
    auto font = find_or_fetch_font(server.url(), out.sink());
    ASSERT_FALSE(font.ok());
    EXPECT_TRUE(font.error().message.starts_with("Failed to load font: ")) << font.error().message;
}

// The font is fetched successfully, so the only failure left is writing it into the removed
// working directory.
TEST_F(FontLookup, AFontThatCannotBeWrittenFailsTheDownload) {
    LoopbackServer server(ok_response(font_));
    // A removed working directory refuses new files, even to root.
    fs::remove(work_);
    Console out;
    auto font = find_or_fetch_font(server.url(), out.sink());
    ASSERT_FALSE(font.ok());
    // The file name in the message is relative, because the download is written into the working
    // directory.
    EXPECT_EQ(font.error().message, "Failed to write font file \"Arial.ttf\": No such file or directory");
    EXPECT_EQ(out.text, "Downloading font...\n");
}

// Checks only the form of the default address: an https URL ending in a .ttf file.
TEST(FontSource, IsAnHttpsAddressFixedAtBuildTime) {
    EXPECT_TRUE(default_font_source().starts_with("https://")) << default_font_source();
    EXPECT_TRUE(default_font_source().ends_with(".ttf")) << default_font_source();
}

}  // namespace
}  // namespace tillbrook
