// The Lua scripts that change a room's state in Redis, each run atomically by EVAL. Every script
// takes the room's keys in one order: KEYS[1] members (sorted set: owner -> expiry in ms on Redis's
// clock), KEYS[2] names (hash: name tag -> owner), KEYS[3] owners (hash: owner -> name tag). An
// owner is "<node id>:<member id>".
//
// Claims expire without their node: an entry whose expiry has passed is pruned, with its name, at
// the start of every script that reads the room, so a dead node's members stop counting and its
// names come free within one TTL of its last refresh, with nobody cleaning up after it. The keys
// themselves expire one TTL after the last write, so a room all of whose nodes died leaves nothing.
// Time comes from Redis (TIME), so the nodes' clocks need not agree.
//
// The prelude that every room script starts with defines `now`, forget(owner) (drops the owner's
// name tag, and its name if the name is still the owner's), prune() and keep(ttl).
//
// One script is not a room's: the key check, which tells a node whether the others share its
// cluster secret.
#pragma once

namespace roomchat::cluster::scripts {

inline constexpr const char* kPrelude = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local function forget(owner)
  local tag = redis.call('HGET', KEYS[3], owner)
  if tag then
    redis.call('HDEL', KEYS[3], owner)
    if redis.call('HGET', KEYS[2], tag) == owner then
      redis.call('HDEL', KEYS[2], tag)
    end
  end
end
local function prune()
  local dead = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now)
  for _, owner in ipairs(dead) do
    forget(owner)
  end
  if #dead > 0 then
    redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
  end
end
local function keep(ttl)
  for i = 1, 3 do
    redis.call('PEXPIRE', KEYS[i], ttl)
  end
end
)lua";

// ARGV: owner, ttl ms. Returns {1 if this entry created the room else 0, claimed members}.
inline constexpr const char* kEnter = R"lua(
local owner, ttl = ARGV[1], tonumber(ARGV[2])
prune()
local created = redis.call('ZCARD', KEYS[1]) == 0
redis.call('ZADD', KEYS[1], now + ttl, owner)
keep(ttl)
return {created and 1 or 0, redis.call('HLEN', KEYS[3])}
)lua";

// ARGV: owner, name tag, ttl ms. Returns 1 if the name is now the owner's, 0 if another holds it.
// An owner that claims a second name gives up the first.
inline constexpr const char* kClaim = R"lua(
local owner, tag, ttl = ARGV[1], ARGV[2], tonumber(ARGV[3])
prune()
local holder = redis.call('HGET', KEYS[2], tag)
if holder and holder ~= owner then
  return 0
end
local old = redis.call('HGET', KEYS[3], owner)
if old and old ~= tag and redis.call('HGET', KEYS[2], old) == owner then
  redis.call('HDEL', KEYS[2], old)
end
redis.call('ZADD', KEYS[1], now + ttl, owner)
redis.call('HSET', KEYS[2], tag, owner)
redis.call('HSET', KEYS[3], owner, tag)
keep(ttl)
return 1
)lua";

// ARGV: owner. Returns the claimed members left.
inline constexpr const char* kRelease = R"lua(
local owner = ARGV[1]
prune()
redis.call('ZREM', KEYS[1], owner)
forget(owner)
return redis.call('HLEN', KEYS[3])
)lua";

// ARGV: ttl ms, then pairs of owner and name tag ('' for a member without a name). Extends every
// owner's expiry and puts back whatever Redis lost (after a restart). Returns the owners whose
// name another owner now holds; those are not put back.
inline constexpr const char* kRefresh = R"lua(
local ttl = tonumber(ARGV[1])
prune()
local conflicts = {}
for i = 2, #ARGV, 2 do
  local owner, tag = ARGV[i], ARGV[i + 1]
  local holder = false
  if tag ~= '' then
    holder = redis.call('HGET', KEYS[2], tag)
  end
  if holder and holder ~= owner then
    table.insert(conflicts, owner)
  else
    redis.call('ZADD', KEYS[1], now + ttl, owner)
    if tag ~= '' then
      redis.call('HSET', KEYS[2], tag, owner)
      redis.call('HSET', KEYS[3], owner, tag)
    end
  end
end
keep(ttl)
return conflicts
)lua";

// KEYS[1] the key check; ARGV: this node's check value, ttl ms. Sets the value unless one is
// there, keeps it alive one TTL if it is this node's, and returns the value held: a node whose
// value differs has another secret than the nodes that wrote first. Every node refreshes it with
// its claims, so it lasts while any node of the cluster does.
inline constexpr const char* kKeyCheck = R"lua(
redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2])
local held = redis.call('GET', KEYS[1])
if held == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return held
)lua";

}  // namespace roomchat::cluster::scripts
