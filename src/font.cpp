/*
 * Finds the font file, fetches it over HTTP when it is absent, and loads it. find_or_fetch_font
 * resolves the configuration home and prefers the copy under it, then the working-directory copy.
 * Only when neither exists does it call download and then write_atomically, before reading
 * whichever path it chose. download runs libcurl with on_header and on_body sharing one Transfer:
 * the header callback remembers the latest Content-Length, and the body callback turns it into a
 * byte limit at the first chunk. write_atomically creates an exclusive temporary file, fills it
 * and renames it onto the target.
 */
#include "font.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifndef TILLBROOK_FONT_URL
#error "TILLBROOK_FONT_URL must be defined by the build"
#endif

namespace tillbrook {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFontFile = "Arial.ttf";
constexpr const char* kConfigSubdirectory = "Ultralytics";
constexpr long kDownloadTimeoutSeconds = 500;
constexpr long kMaxRedirects = 10;
constexpr std::size_t kWriteBufferBytes = 8192;

// The per-user configuration directory as the XDG base-directory rules define it.
std::optional<fs::path> config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is an absolute path; a relative or empty value falls
    // through to HOME.
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return fs::path(home) / ".config";
    // With HOME unset or empty, the password entry of the real user ID supplies the home
    // directory, with 16384 bytes as scratch space for the entry's strings.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        return fs::path(found->pw_dir) / ".config";
    // Having no home at all makes find_or_fetch_font fail before it looks for any file.
    return std::nullopt;
}

std::string quoted(const fs::path& path) {
    std::string text(1, '"');
    text += path.string();
    text += '"';
    return text;
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // An open failure reports only the quoted path, not the OS reason.
    if (!in) return fail("Failed to read font file " + quoted(path));
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CurlDone {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One download's state, shared with libcurl's callbacks.
struct Transfer {
    std::optional<std::string> content_length;  // header text of the latest response
    std::optional<std::uint64_t> limit;         // parsed once the body starts
    // Set when the body started without a usable length, so that download reports a length failure
    // instead of libcurl's generic write error.
    bool bad_length = false;
    std::vector<std::uint8_t> body;
};

std::optional<std::uint64_t> parse_length(const std::optional<std::string>& text) {
    // The whole text must be unsigned decimal digits: "1024" gives 1024, while "", "12a", " 12" or
    // "-1" give no length.
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // A new status line starts another response (after a redirect): forget the earlier headers.
    if (line.starts_with("HTTP/")) transfer.content_length.reset();
    // The name matches case-insensitively, and spaces, tabs and the trailing CR LF are trimmed
    // from the value, so "Content-Length: 1024\r\n" stores "1024".
    constexpr std::string_view kName = "content-length:";
    if (line.size() >= kName.size() &&
        strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
        std::string_view value = line.substr(kName.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && std::strchr(" \t\r\n", value.back()) != nullptr) value.remove_suffix(1);
        transfer.content_length = std::string(value);
    }
    // Returning the full count tells libcurl the header was consumed; any other count would abort
    // the transfer.
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (!transfer.limit) {
        // The limit is fixed once, from the header text present when the first body chunk arrives.
        transfer.limit = parse_length(transfer.content_length);
        if (!transfer.limit) {
            transfer.bad_length = true;
            return 0;  // aborts the transfer
        }
    }
    // The body never exceeds the limit, so room never underflows. Surplus bytes are dropped but
    // reported as consumed, so an overlong body ends normally, cut at the limit. For example, with
    // limit 100, 80 bytes kept and a 50-byte chunk, 20 bytes are kept.
    std::uint64_t room = *transfer.limit - transfer.body.size();
    transfer.body.insert(transfer.body.end(), data, data + std::min<std::uint64_t>(room, n));
    return n;
}

Result<std::vector<std::uint8_t>> download(std::string_view source) {
    std::string url(source);
    // Every download failure names the URL after the fixed prefix, followed by the reason.
    auto failure = [&](std::string_view why) { return fail("> Failed to download font: " + url + ": " + std::string(why)); };
    std::unique_ptr<CURL, CurlDone> curl(curl_easy_init());
    if (!curl) return failure("cannot create an HTTP client");
    Transfer transfer;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
    // NOSIGNAL stops libcurl from using signals to time out name lookups, which matters in a
    // multithreaded process.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, kMaxRedirects);
    // FAILONERROR makes HTTP statuses of 400 and above a transfer error, so an error page is never
    // saved as the font.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    CURLcode code = curl_easy_perform(curl.get());

    auto length_failure = [&] {
        return transfer.content_length ? failure("invalid Content-Length \"" + *transfer.content_length + "\"")
                                       : failure("missing Content-Length");
    };
    // A present but malformed length is named as such even when libcurl gave up on it first.
    bool malformed = transfer.content_length && !parse_length(transfer.content_length);
    // Checks run in this order: first a body without a usable length, then a transport error, then
    // a success whose length never got checked.
    if (transfer.bad_length || (code != CURLE_OK && malformed)) return length_failure();
    if (code != CURLE_OK) return failure(error[0] != '\0' ? error : curl_easy_strerror(code));
    // An empty body never calls on_body, so limit stays unset; it passes only when the header
    // parses, so "Content-Length: 0" yields an empty font, while a missing header fails.
    if (!transfer.limit && !parse_length(transfer.content_length)) return length_failure();
    return std::move(transfer.body);
}

// A file descriptor, closed on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes `bytes` to `target` (in the working directory) through a fresh temporary file in the
// same directory and a rename, so a reader never sees a partly written font.
Status write_atomically(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
    // Failures name the target and the errno text.
    auto failure = [&](int error) {
        return fail("Failed to write font file " + quoted(target) + ": " + std::strerror(error));
    };
    std::random_device random;
    fs::path temporary;
    Fd file;
    // Up to 16 random hidden names beside the target are tried. Only a name clash (EEXIST) moves
    // on to the next name; any other open error fails at once.
    for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
        std::string name(1, '.');
        name += target.string();
        name += '.';
        name += std::to_string(random());
        name += ".part";
        temporary = name;
        // 0666: read and write for all, narrowed by the umask like any new file.
        file.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd < 0 && errno != EEXIST) return failure(errno);
    }
    // Sixteen clashes in a row are reported as EEXIST.
    if (file.fd < 0) return failure(EEXIST);
    // Until the rename succeeds, every return unlinks the temporary file; the guard holds a
    // reference to temporary, which outlives it.
    struct RemoveUnlessKept {
        const fs::path& path;
        bool keep = false;
        ~RemoveUnlessKept() {
            if (!keep) ::unlink(path.c_str());
        }
    } cleanup{temporary};

    for (std::size_t done = 0; done < bytes.size();) {
        std::size_t chunk = std::min(kWriteBufferBytes, bytes.size() - done);
        // A short write advances done and loops, and EINTR retries the same chunk of at most
        // kWriteBufferBytes.
        ssize_t written = ::write(file.fd, bytes.data() + done, chunk);
        if (written < 0) {
            if (errno == EINTR) continue;
            return failure(errno);
        }
        done += std::size_t(written);
    }
    // The descriptor is detached from Fd before close, so a failing close, which can carry a
    // deferred write error, is reported and never closed a second time by the destructor.
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return failure(errno);
    // rename replaces any existing target in one step, so concurrent first downloads each leave a
    // whole file, and the last rename wins.
    if (::rename(temporary.c_str(), target.c_str()) != 0) return failure(errno);
    cleanup.keep = true;
    return success();
}

}  // namespace

std::string_view default_font_source() { return TILLBROOK_FONT_URL; }

Result<Font> find_or_fetch_font(std::string_view source, const ConsoleSink& console) {
    std::optional<fs::path> config = config_home();
    if (!config) return fail("Unsupported operating system. Now support Linux, MacOS, Windows.");
    const fs::path in_config = *config / kConfigSubdirectory / kFontFile;
    const fs::path in_working_directory = kFontFile;

    std::error_code ignored;
    // The working-directory path is read either when it already exists or right after a fresh
    // download into it.
    fs::path chosen = in_working_directory;
    // exists with an error code returns false on failure, so an unreadable configuration directory
    // falls back to the working directory.
    if (fs::exists(in_config, ignored)) {
        chosen = in_config;
    } else if (!fs::exists(in_working_directory, ignored)) {
        console("Downloading font...\n");
        auto bytes = download(source);
        if (!bytes) return std::move(bytes).error();
        if (Status written = write_atomically(in_working_directory, *bytes); !written)
            return std::move(written).error();
        console("Font saved at: " + quoted(in_working_directory) + "\n");
    }
    auto bytes = read_file(chosen);
    if (!bytes) return std::move(bytes).error();
    // Font::from_bytes decides whether the bytes form a usable font; its result is returned
    // unchanged.
    return Font::from_bytes(std::move(*bytes));
}

// Uses the build-time address and prints to standard output.
Result<Font> find_or_fetch_font() { return find_or_fetch_font(default_font_source(), standard_output()); }

}  // namespace tillbrook
