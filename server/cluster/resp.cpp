#include "resp.hpp"

#include <cstdlib>

#include <hiredis/hiredis.h>

namespace roomchat::cluster {
namespace {

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};

RespReply convert(const redisReply& r) {
    RespReply out;
    switch (r.type) {
        case REDIS_REPLY_STRING:
            out.kind = RespReply::Kind::string;
            out.text.assign(r.str, r.len);
            break;
        case REDIS_REPLY_STATUS:
            out.kind = RespReply::Kind::status;
            out.text.assign(r.str, r.len);
            break;
        case REDIS_REPLY_ERROR:
            out.kind = RespReply::Kind::error;
            out.text.assign(r.str, r.len);
            break;
        case REDIS_REPLY_INTEGER:
            out.kind = RespReply::Kind::integer;
            out.integer = r.integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.kind = RespReply::Kind::array;
            out.elements.reserve(r.elements);
            for (std::size_t i = 0; i < r.elements; ++i) {
                out.elements.push_back(convert(*r.element[i]));
            }
            break;
        default:
            out.kind = RespReply::Kind::nil;
            break;
    }
    return out;
}

}  // namespace

std::string RespReply::describe() const {
    switch (kind) {
        case Kind::string:
            return '"' + text + '"';
        case Kind::status:
            return text;
        case Kind::error:
            return "error: " + text;
        case Kind::integer:
            return std::to_string(integer);
        case Kind::nil:
            return "nil";
        case Kind::array: {
            std::string s = "[";
            for (std::size_t i = 0; i < elements.size(); ++i) {
                s += (i ? ", " : "") + elements[i].describe();
            }
            return s + "]";
        }
    }
    return "?";
}

std::string formatCommand(const std::vector<std::string>& args) {
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    pointers.reserve(args.size());
    lengths.reserve(args.size());
    for (const auto& a : args) {
        pointers.push_back(a.data());
        lengths.push_back(a.size());
    }
    char* formatted = nullptr;
    int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), pointers.data(),
                                        lengths.data());
    if (length < 0 || formatted == nullptr) {
        return {};  // only when memory ran out; the caller sees an empty command and fails it
    }
    std::string bytes(formatted, static_cast<std::size_t>(length));
    redisFreeCommand(formatted);
    return bytes;
}

void RespParser::Free::operator()(redisReader* r) const {
    redisReaderFree(r);
}

RespParser::RespParser(std::size_t maxBufferedBytes)
    : reader_(redisReaderCreate()), maxBufferedBytes_(maxBufferedBytes) {}

RespParser::~RespParser() = default;

Status RespParser::feed(std::string_view bytes) {
    if (!reader_) {
        return fail("out of memory for the Redis reply parser");
    }
    if (reader_->len - reader_->pos + bytes.size() > maxBufferedBytes_) {
        return fail("Redis reply larger than " + std::to_string(maxBufferedBytes_) + " bytes");
    }
    if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) {
        return fail(std::string("Redis reply parser: ") + reader_->errstr);
    }
    return success();
}

Result<std::optional<RespReply>> RespParser::next() {
    if (!reader_) {
        return fail("out of memory for the Redis reply parser");
    }
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        return fail(std::string("Redis protocol error: ") + reader_->errstr);
    }
    if (raw == nullptr) {
        return std::optional<RespReply>{};
    }
    std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(raw));
    return std::optional<RespReply>{convert(*reply)};
}

}  // namespace roomchat::cluster
