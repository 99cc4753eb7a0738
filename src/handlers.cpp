/*
 * Serves the upload form, the upload routes and the two JSON image routes. accept_form walks a
 * multipart body one part at a time, and each file part goes through PartBody into stream_to_file;
 * save_request_body sends the raw request body down the same path. stream_to_file reads the body
 * whole up to a limit, decodes it as JPEG and classifies it. answer_api reads the arguments,
 * echoes them and decodes the image, then hands the picture to classify_produce or
 * read_meter_value. cn_name_for maps a class name to its display name through a fixed table.
 */
#include "handlers.h"

#include <array>
#include <limits>
#include <utility>

#include "api_messages.h"
#include "cls.h"
#include "http/limits.h"
#include "http/multipart.h"
#include "image/jpeg.h"

namespace tillbrook {
namespace {

// show_form and form_page return this markup byte for byte, including its indentation and
// surrounding whitespace.
constexpr std::string_view kFormPage =
    "\n"
    "        <!doctype html>\n"
    "        <html>\n"
    "            <head>\n"
    "                <title>Upload something!</title>\n"
    "            </head>\n"
    "            <body>\n"
    "                <form action=\"/\" method=\"post\" enctype=\"multipart/form-data\">\n"
    "                    <div>\n"
    "                        <label>\n"
    "                            Upload file:\n"
    "                            <input type=\"file\" name=\"file\" multiple>\n"
    "                        </label>\n"
    "                    </div>\n"
    "\n"
    "                    <div>\n"
    "                        <input type=\"submit\" value=\"Upload files\">\n"
    "                    </div>\n"
    "                </form>\n"
    "            </body>\n"
    "        </html>\n"
    "        ";

// Looked up by exact, case-sensitive class name in a linear scan of the 15 entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kCnNames = {{
    {"Bean", "豌豆"},
    {"Bitter_Gourd", "苦瓜"},
    {"Bottle_Gourd", "葫芦"},
    {"Brinjal", "茄子"},
    {"Broccoli", "西兰花"},
    {"Cabbage", "卷心菜"},
    {"Capsicum", "辣椒"},
    {"Carrot", "胡萝卜"},
    {"Cauliflower", "花椰菜"},
    {"Cucumber", "黄瓜"},
    {"Papaya", "木瓜"},
    {"Potato", "土豆"},
    {"Pumpkin", "南瓜"},
    {"Radish", "萝卜"},
    {"Tomato", "番茄"},
}};

constexpr std::string_view kMultipartParseError = "Error parsing `multipart/form-data` request";

// The data of the current multipart part as a body; any failure reads as the one multipart text.
class PartBody final : public http::BodyReader {
public:
    explicit PartBody(http::MultipartReader& reader) : reader_(reader) {}
    boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
        Result<std::optional<std::string>> chunk = co_await reader_.next_chunk();
        if (!chunk) co_return fail(std::string(kMultipartParseError));
        co_return chunk;
    }
    std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }

private:
    http::MultipartReader& reader_;
};

}  // namespace

std::string_view form_page() { return kFormPage; }

std::string_view cn_name_for(std::string_view en_name) {
    for (const auto& [en, cn] : kCnNames) {
        if (en == en_name) return cn;
    }
    // An unlisted name yields an empty view.
    return {};
}

boost::asio::awaitable<std::variant<std::string, UploadFailure>> stream_to_file(std::string_view, http::BodyReader& body,
                                                                                std::size_t limit) {
    Result<std::string> bytes = co_await http::read_body(body, limit);
    if (!bytes) {
        // Only the length-limit failure is told apart, by its message; for example, a limit of
        // 1024 yields "Request body is larger than the upload limit of 1024 bytes" with status
        // 413.
        if (bytes.error().message == http::kLengthLimitExceeded) {
            co_return UploadFailure{413, "Request body is larger than the upload limit of " + std::to_string(limit) +
                                             " bytes"};
        }
        // Any other read failure becomes a 500 carrying its own message.
        co_return UploadFailure{500, std::move(bytes).error().message};
    }
    const std::string& data = bytes.value();
    Result<Picture> picture =
        decode_jpeg(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!picture) co_return std::move(picture).error().message;
    Result<std::string> text = cls(std::move(picture).value());
    if (!text) co_return std::move(text).error().message;
    co_return std::move(text).value();
}

boost::asio::awaitable<http::Reply> show_form(http::Request&) {
    co_return http::Reply{200, "text/html; charset=utf-8", std::string(kFormPage)};
}

boost::asio::awaitable<http::Reply> accept_form(http::Request& request) {
    const auto boundary = http::multipart_boundary(request.header("content-type"));
    // A missing or unusable boundary rejects the request before any of the body is read.
    if (!boundary) co_return http::text_reply(400, "Invalid `boundary` for `multipart/form-data` request");
    http::MultipartReader reader(*request.body, *boundary, http::kBufferedBodyLimit);
    std::string result;
    for (;;) {
        // A failure between parts ends the form with what has been gathered.
        Result<std::optional<http::PartHead>> part = co_await reader.next_part();
        // A read error and the end of the parts both stop the loop, and the reply is still 200
        // with the texts gathered so far.
        if (!part || !part.value()) break;
        const http::PartHead& head = *part.value();
        // Parts without a filename, such as plain form fields, are skipped unread.
        if (!head.filename) continue;
        PartBody data(reader);
        // Each file part has no limit of its own; only the reader's kBufferedBodyLimit bounds it.
        auto outcome = co_await stream_to_file(*head.filename, data, std::numeric_limits<std::size_t>::max());
        if (auto* failure = std::get_if<UploadFailure>(&outcome)) {
            // The first failing file ends the whole form with that failure's status, and results
            // gathered from earlier files are discarded.
            co_return http::text_reply(failure->status, std::move(failure->text));
        }
        // The texts are joined directly, one after another, and each already ends in its own line
        // breaks.
        result += std::get<std::string>(outcome);
    }
    co_return http::text_reply(200, std::move(result));
}

boost::asio::awaitable<http::Reply> save_request_body(http::Request& request) {
    // The whole request body is a single picture capped at http::kRawBodyLimit, so an oversize
    // upload gets 413.
    auto outcome = co_await stream_to_file(request.param("file_name"), *request.body, http::kRawBodyLimit);
    if (auto* failure = std::get_if<UploadFailure>(&outcome)) {
        co_return http::text_reply(failure->status, std::move(failure->text));
    }
    co_return http::text_reply(200, std::get<std::string>(std::move(outcome)));
}

namespace {

// The JSON routes differ only in what they make of the decoded picture.
using PictureStep = boost::asio::awaitable<Result<ApiReturnData>> (*)(Picture);

boost::asio::awaitable<http::Reply> answer_api(http::Request& request, PictureStep step) {
    auto read = co_await read_api_args(request);
    // An argument read that fails comes back as a finished reply and is sent unchanged.
    if (auto* rejection = std::get_if<http::Reply>(&read)) co_return std::move(*rejection);
    const ApiArgs& args = std::get<ApiArgs>(read);
    // The echo runs before decoding, so it also happens for requests whose image later fails.
    echo_request(args);
    Result<Picture> picture = decode_request_image(args.image);
    // Decode and step failures are both sent as RESULT_FAILED replies with the error message and
    // empty data.
    if (!picture) co_return api_reply(RESULT_FAILED, std::move(picture).error().message, {});
    Result<ApiReturnData> data = co_await step(std::move(picture).value());
    if (!data) co_return api_reply(RESULT_FAILED, std::move(data).error().message, {});
    co_return api_reply(RESULT_OK, std::string(SUCCESS_MESSAGE), std::move(data).value());
}

// The best-ranked class and its display name.
boost::asio::awaitable<Result<ApiReturnData>> classify_produce(Picture picture) {
    Result<std::string> text = cls(std::move(picture));
    if (!text) co_return std::move(text).error();
    const std::string& ranked = text.value();
    // The best class is the first line's text up to its first space, so "Tomato 93.41%\n…" gives
    // "Tomato"; text with no space is taken whole.
    std::string en_name = ranked.substr(0, ranked.find(' '));
    // A class missing from kCnNames gets an empty display name, not an error.
    std::string cn_name(cn_name_for(en_name));
    co_return ApiReturnData{std::move(en_name), std::move(cn_name)};
}

// The reading, under both names.
boost::asio::awaitable<Result<ApiReturnData>> read_meter_value(Picture picture) {
    Result<std::string> text = co_await read_meter(std::move(picture));
    if (!text) co_return std::move(text).error();
    std::string en_name = std::move(text).value();
    // A meter reading has no translation, so both names carry the same text.
    std::string cn_name = en_name;
    co_return ApiReturnData{std::move(en_name), std::move(cn_name)};
}

}  // namespace

boost::asio::awaitable<http::Reply> agricultural_api(http::Request& request) {
    // Classifies the uploaded picture and answers with the best class under both names.
    co_return co_await answer_api(request, classify_produce);
}

boost::asio::awaitable<http::Reply> meter_api(http::Request& request) {
    // Reads the meter picture and answers with its text.
    co_return co_await answer_api(request, read_meter_value);
}

}  // namespace tillbrook
