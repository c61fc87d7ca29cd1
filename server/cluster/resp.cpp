/*
 * Turns commands into RESP bytes and the bytes Redis sends back into values. Replies can be read
 * two ways. The scan functions recognise a pushed message or a plain integer directly in the
 * caller's bytes and copy nothing, while RespParser feeds hiredis's reader and converts each
 * finished reply into a RespReply that owns its data. The parser bounds a reply twice: an array
 * callback refuses too much depth or too many elements before allocation, and a running byte count
 * refuses too much data. Bytes go in through feed(), then next() hands out replies one at a time
 * until it returns an empty optional.
 */
#include "server/cluster/resp.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <type_traits>

#include <hiredis/hiredis.h>

#include "shared/escape.hpp"

namespace roomchat::cluster {
namespace {

// The count's type in hiredis's array callback: int up to 0.14, size_t since 1.0.
template <class F>
struct CountParameter;
// Matches the callback's pointer type and picks out its second parameter, so boundedArray below
// gets the exact signature the installed hiredis expects.
template <class R, class Task, class Count>
struct CountParameter<R (*)(Task, Count)> {
    using type = Count;
};
using ArrayCount = CountParameter<decltype(redisReplyObjectFunctions::createArray)>::type;

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Copies the whole tree, so the result outlives the hiredis reply. The recursion goes no deeper
// than the maxDepth that boundedArray has already enforced.
RespReply convert(const redisReply& r) {
    RespReply out;
    switch (r.type) {
        case REDIS_REPLY_STRING:
            out.kind = RespReply::Kind::string;
            // Copied by length, not up to a NUL, because a Redis string may hold any bytes.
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
        // Any type not listed above becomes nil too, without its content.
        default:
            out.kind = RespReply::Kind::nil;
            break;
    }
    return out;
}

}  // namespace

// One line for logs: text from Redis is escaped, and arrays are written recursively, so the
// integer 1 followed by a nil gives "[1, nil]".
std::string RespReply::describe() const {
    switch (kind) {
        case Kind::string:
            return escapeForLog(text);
        case Kind::status: {
            std::string s;
            appendForLog(s, text);
            return s;
        }
        case Kind::error: {
            std::string s = "error: ";
            appendForLog(s, text);
            return s;
        }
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

namespace {

// Must agree with what appendDecimal writes, since commandSize relies on it: 0 gives 1, 1234 gives
// 4.
std::size_t decimalDigits(std::size_t n) {
    std::size_t digits = 1;
    for (; n >= 10; n /= 10) {
        ++digits;
    }
    return digits;
}

void appendDecimal(std::string& out, std::size_t n) {
    // A 64-bit size_t has at most 20 digits, so to_chars cannot run out of room and its error code
    // is not looked at.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// "hello" becomes "$5\r\nhello\r\n". The length goes first, so an argument may itself contain line
// ends.
void appendArgument(std::string& out, std::string_view arg) {
    out += '$';
    appendDecimal(out, arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
}

// The size of what appendArgument writes, part by part: for "hello" 1 + 1 + 2 + 5 + 2 = 11. Change
// the two together.
std::size_t argumentSize(std::string_view arg) {
    return 1 + decimalDigits(arg.size()) + 2 + arg.size() + 2;
}

}  // namespace

std::string formatCommand(const std::vector<std::string>& args) {
    std::string out = "*";
    appendDecimal(out, args.size());
    out += "\r\n";
    for (const auto& a : args) {
        appendArgument(out, a);
    }
    return out;
}

// Adds to what `out` already holds, so several commands can be gathered in one buffer.
void appendCommand(std::string& out, std::initializer_list<std::string_view> args) {
    out += '*';
    appendDecimal(out, args.size());
    out += "\r\n";
    for (auto a : args) {
        appendArgument(out, a);
    }
}

// Exactly the bytes appendCommand adds: for PING, 4 for "*1\r\n" and 10 for the argument, 14 in
// all.
std::size_t commandSize(std::initializer_list<std::string_view> args) {
    std::size_t size = 1 + decimalDigits(args.size()) + 2;
    for (auto a : args) {
        size += argumentSize(a);
    }
    return size;
}

namespace {

// Reads RESP in place from the front of some bytes: each step either matches, finds the bytes
// ended (partial), or finds something else.
class InPlace {
  public:
    explicit InPlace(std::string_view bytes) : bytes_(bytes) {}
    enum class Step { ok, partial, other };

    // Compares only as much as has arrived: against "*3\r\n", the bytes "*3" are partial and "*2"
    // is other. A partial match still moves at_, so a later attempt has to start over with a new
    // InPlace.
    Step literal(std::string_view text) {
        std::size_t n = std::min(text.size(), bytes_.size() - at_);
        if (bytes_.compare(at_, n, text, 0, n) != 0) {
            return Step::other;
        }
        at_ += n;
        return n == text.size() ? Step::ok : Step::partial;
    }
    // Up to 9 digits and the line end.
    Step number(std::size_t& value) {
        value = 0;
        std::size_t digits = 0;
        for (;;) {
            if (at_ == bytes_.size()) {
                return Step::partial;
            }
            char c = bytes_[at_];
            if (c == '\r') {
                break;
            }
            // Nine digits keep the value below 10^9, so neither it nor the sums made from it
            // overflow. A minus sign ends here as other, which leaves negative integers and the
            // null bulk "$-1" to the full parser.
            if (c < '0' || c > '9' || ++digits > 9) {
                return Step::other;
            }
            value = value * 10 + static_cast<std::size_t>(c - '0');
            ++at_;
        }
        if (digits == 0) {
            return Step::other;
        }
        return literal("\r\n");
    }
    Step bulk(std::string_view& text, std::size_t& wanted) {
        std::size_t length = 0;
        wanted = 0;  // until its length is read
        if (Step s = literal("$"); s != Step::ok) {
            return s;
        }
        if (Step s = number(length); s != Step::ok) {
            return s;
        }
        // Counted from the front of all the bytes, not from this string: for "$5\r\nhel" at the
        // start, at_ is 4 and wanted is 4 + 5 + 2 = 11.
        wanted = at_ + length + 2;
        if (bytes_.size() - at_ < length + 2) {
            return Step::partial;
        }
        if (bytes_.compare(at_ + length, 2, "\r\n") != 0) {
            return Step::other;
        }
        text = bytes_.substr(at_, length);
        at_ += length + 2;
        return Step::ok;
    }
    std::size_t at() const { return at_; }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// For steps that did not match. With partial, size is the total number of bytes needed so far as
// known, 0 while no length has been read.
RespScan scanned(InPlace::Step step, std::size_t wanted = 0) {
    RespScan r;
    r.outcome =
        step == InPlace::Step::partial ? RespScan::Outcome::partial : RespScan::Outcome::other;
    r.size = step == InPlace::Step::partial ? wanted : 0;
    return r;
}

}  // namespace

// The channel and payload found are views into `bytes`, valid only as long as those are. Channel
// "a" with payload "hi" gives size 17 + 7 + 8 = 32.
RespScan scanMessagePush(std::string_view bytes) {
    InPlace in(bytes);
    if (auto s = in.literal("*3\r\n$7\r\nmessage\r\n"); s != InPlace::Step::ok) {
        return scanned(s);
    }
    RespScan r;
    std::size_t wanted = 0;
    if (auto s = in.bulk(r.channel, wanted); s != InPlace::Step::ok) {
        // If the channel is cut off, the size asked for reaches only to the channel's end; the
        // payload's length is still unknown.
        return scanned(s, wanted);
    }
    if (auto s = in.bulk(r.payload, wanted); s != InPlace::Step::ok) {
        return scanned(s, wanted);
    }
    r.outcome = RespScan::Outcome::found;
    r.size = in.at();
    return r;
}

// Reports only that an integer reply is there and its size, 4 for ":1\r\n"; the value itself is
// dropped.
RespScan scanInteger(std::string_view bytes) {
    InPlace in(bytes);
    std::size_t value = 0;
    if (auto s = in.literal(":"); s != InPlace::Step::ok) {
        return scanned(s);
    }
    if (auto s = in.number(value); s != InPlace::Step::ok) {
        return scanned(s);
    }
    RespScan r;
    r.outcome = RespScan::Outcome::found;
    r.size = in.at();
    return r;
}

// The reader's own callbacks, copied whatever this hiredis version holds, with the array one
// wrapped: it is where a count and a depth are first known, before hiredis allocates anything.
struct RespParser::Guard {
    RespBounds bounds;
    // The reader points at this copy, so the Guard has to stay at its address and outlive the
    // reader.
    redisReplyObjectFunctions functions{};
    void* (*createArray)(const redisReadTask*, ArrayCount) = nullptr;
    std::size_t elements = 0;  // declared so far in the reply in progress
    std::string refusal;       // why the last array was refused
};

namespace {

// Returning null makes hiredis abandon the reply; the reason is left in `refusal` for next() to
// report.
void* boundedArray(const redisReadTask* task, ArrayCount count) {
    auto* guard = static_cast<RespParser::Guard*>(task->privdata);
    // An outermost array has no parent and counts as depth 1.
    std::size_t depth = 1;
    for (const redisReadTask* up = task->parent; up != nullptr; up = up->parent) {
        ++depth;
    }
    if (depth > guard->bounds.maxDepth) {
        guard->refusal =
            "Redis reply nested deeper than " + std::to_string(guard->bounds.maxDepth) + " levels";
        return nullptr;
    }
    if constexpr (std::is_signed_v<ArrayCount>) {
        // Has to come before the cast below, which would turn a negative count into a huge one.
        if (count < 0) {
            guard->refusal = "Redis reply with a negative element count";
            return nullptr;
        }
    }
    // Summed over all arrays of the reply: an outer array of 3 holding three arrays of 2 counts as
    // 9.
    guard->elements += static_cast<std::size_t>(count);
    if (guard->elements > guard->bounds.maxElements) {
        guard->refusal =
            "Redis reply with more than " + std::to_string(guard->bounds.maxElements) + " elements";
        return nullptr;
    }
    return guard->createArray(task, count);
}

}  // namespace

void RespParser::Free::operator()(redisReader* r) const {
    redisReaderFree(r);
}

RespParser::RespParser(RespBounds bounds)
    : guard_(std::make_unique<Guard>()), reader_(redisReaderCreate()) {
    guard_->bounds = bounds;
    if (reader_) {
        guard_->functions = *reader_->fn;
        // Saved before the slot is overwritten, or boundedArray would end up calling itself.
        guard_->createArray = guard_->functions.createArray;
        guard_->functions.createArray = boundedArray;
        reader_->fn = &guard_->functions;
        // hiredis passes this on as task->privdata, which is how boundedArray finds its Guard.
        reader_->privdata = guard_.get();
    }
}

// Defaulted here, where Guard is a complete type and can be deleted.
RespParser::~RespParser() = default;

Status RespParser::feed(std::string_view bytes) {
    if (!reader_) {
        return fail("out of memory for the Redis reply parser");
    }
    // Over already: next() was not asked in between, and nothing more is taken.
    if (pending_ > guard_->bounds.maxBytes) {
        return fail(tooLarge());
    }
    if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) {
        return fail(std::string("Redis reply parser: ") + reader_->errstr);
    }
    // pending_ counts the bytes fed since the last reply handed out, including those hiredis has
    // already consumed for an unfinished one.
    pending_ += bytes.size();
    return success();
}

Result<std::optional<RespReply>> RespParser::next() {
    if (!reader_) {
        return fail("out of memory for the Redis reply parser");
    }
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        // Asked first, because hiredis sees only a failed allocation when boundedArray refuses.
        if (!guard_->refusal.empty()) {
            return fail(guard_->refusal);
        }
        std::string why = "Redis protocol error: ";
        appendForLog(why, reader_->errstr);
        return fail(why);
    }
    if (raw == nullptr) {
        // Incomplete: everything since the last reply belongs to this one.
        if (pending_ > guard_->bounds.maxBytes) {
            return fail(tooLarge());
        }
        return std::optional<RespReply>{};
    }
    // Owned from here, so the reply is freed on the too-large return as well.
    std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(raw));
    // What is left in the reader's buffer belongs to the replies after this one.
    std::size_t after = reader_->len - reader_->pos;
    // With 100 bytes pending and 30 left over, this reply took 70; those 30 become the new
    // pending_.
    if (pending_ - after > guard_->bounds.maxBytes) {
        return fail(tooLarge());
    }
    pending_ = after;
    // Without this reset the counts of successive replies would add up until a harmless one was
    // refused.
    guard_->elements = 0;
    return std::optional<RespReply>{convert(*reply)};
}

std::string RespParser::tooLarge() const {
    return "Redis reply larger than " + std::to_string(guard_->bounds.maxBytes) + " bytes";
}

}  // namespace roomchat::cluster
