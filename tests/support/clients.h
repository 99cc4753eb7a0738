#pragma once
// Real HTTP clients for end-to-end tests: curl over HTTP/1.1 or HTTP/2 with prior knowledge,
// and nghttp (HTTP/2). Each call is one client process; the reply is read from its output.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace tillbrook::testing {

enum class Client { Curl1, Curl2, Nghttp };

inline const char* client_name(Client client) {
    switch (client) {
        case Client::Curl1: return "curl HTTP/1.1";
        case Client::Curl2: return "curl h2c";
        case Client::Nghttp: return "nghttp";
    }
    return "?";
}

struct HttpReply {
    int status = 0;            // 0 when the client failed
    std::string content_type;  // as received, empty when absent
    std::string body;
    std::string client_error;  // the client's standard error when it failed
};

struct HttpCall {
    std::string method = "GET";
    std::string path = "/";                                 // sent as is (percent-encoding kept)
    std::vector<std::pair<std::string, std::string>> headers;
    std::filesystem::path body_file;                        // empty: no body
    std::vector<std::string> extra_args;                    // passed to the client
};

inline std::string base_url() { return "http://127.0.0.1:" + std::to_string(kServerPort); }

inline HttpReply http_call(Client client, const HttpCall& call) {
    HttpReply reply;
    const auto dir = scratch_dir("client");
    if (client == Client::Nghttp) {
        // The body goes to standard output; status and headers come from a second, verbose run.
        std::vector<std::string> args{"nghttp", "--no-dep"};
        if (call.method != "GET" && call.method != "POST") args.push_back("-H:method: " + call.method);
        if (call.method == "GET" && !call.body_file.empty()) args.push_back("-H:method: GET");
        for (const auto& [name, value] : call.headers) args.push_back("-H" + name + ": " + value);
        if (!call.body_file.empty()) args.insert(args.end(), {"-d", call.body_file.string()});
        args.insert(args.end(), call.extra_args.begin(), call.extra_args.end());
        args.push_back(base_url() + call.path);
        CommandResult body = run(args);
        reply.body = body.out;
        std::vector<std::string> verbose = args;
        verbose.insert(verbose.begin() + 1, {"-v", "-n"});
        CommandResult head = run(verbose);
        std::istringstream lines(head.out);
        for (std::string line; std::getline(lines, line);) {
            const auto status_at = line.find(") :status: ");
            if (status_at != std::string::npos && line.find("recv (stream_id=") != std::string::npos) {
                reply.status = std::stoi(line.substr(status_at + 11));
            }
            const auto type_at = line.find(") content-type: ");
            if (type_at != std::string::npos && line.find("recv (stream_id=") != std::string::npos) {
                reply.content_type = line.substr(type_at + 16);
            }
        }
        if (reply.status == 0) reply.client_error = head.out + head.err;
        std::filesystem::remove_all(dir);
        return reply;
    }
    const auto body_path = dir / "body";
    std::vector<std::string> args{"curl", "-sS", "--max-time", "120", "-o", body_path.string(), "-w",
                                  "%{http_code}\n%{content_type}", "-X", call.method};
    args.push_back(client == Client::Curl2 ? "--http2-prior-knowledge" : "--http1.1");
    // "Name:" with nothing after the colon makes curl drop a header it would add by itself.
    for (const auto& [name, value] : call.headers) args.insert(args.end(), {"-H", value.empty() ? name + ":" : name + ": " + value});
    if (!call.body_file.empty()) args.insert(args.end(), {"--data-binary", "@" + call.body_file.string()});
    args.insert(args.end(), call.extra_args.begin(), call.extra_args.end());
    args.push_back("--path-as-is");
    args.push_back(base_url() + call.path);
    CommandResult result = run(args);
    const auto newline = result.out.find('\n');
    try {
        reply.status = std::stoi(result.out.substr(0, newline));
    } catch (...) {
        reply.status = 0;
    }
    if (newline != std::string::npos) reply.content_type = result.out.substr(newline + 1);
    reply.body = read_file(body_path);
    if (result.exit_code != 0) reply.client_error = result.err;
    std::filesystem::remove_all(dir);
    return reply;
}

}  // namespace tillbrook::testing
