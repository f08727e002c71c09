/*
 * Converts one browser session between its in-memory JSON value and the MessagePack bytes of its
 * file. Encoding writes a two-entry map, the absolute expiry and then the value, with Pack walking
 * the value recursively. Decoding unpacks the bytes into a MessagePack tree, picks out both
 * entries by name and rebuilds the value through ToJson. No state is shared between calls, so the
 * cache can encode under its stripe locks while the loader thread decodes.
 */
#include "core/cache/session_file.h"

#include <msgpack.hpp>

#include "core/common/json.h"

namespace pl::cache {
namespace {

// Deepest level at which ToJson still accepts a value. The top value has depth 0, so an element
// inside 128 nested arrays is read and one inside 129 is refused.
constexpr int kMaxDepth = 128;

using Packer = msgpack::packer<msgpack::sbuffer>;

// Each container header carries its element count and must be followed by exactly that many packed
// items (key and value pairs for a map), otherwise a reader would misplace everything after it.
void Pack(Packer& pk, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: pk.pack_nil(); break;
        case Json::value_t::boolean:
            if (v.get<bool>()) pk.pack_true();
            else pk.pack_false();
            break;
        case Json::value_t::number_integer: pk.pack_int64(v.get<int64_t>()); break;
        case Json::value_t::number_unsigned: pk.pack_uint64(v.get<uint64_t>()); break;
        case Json::value_t::number_float: pk.pack_double(v.get<double>()); break;
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            pk.pack_str(static_cast<uint32_t>(s.size()));
            pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
            break;
        }
        case Json::value_t::binary: {
            const auto& b = v.get_binary();
            pk.pack_bin(static_cast<uint32_t>(b.size()));
            pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
            break;
        }
        case Json::value_t::array:
            pk.pack_array(static_cast<uint32_t>(v.size()));
            for (const auto& e : v) Pack(pk, e);
            break;
        case Json::value_t::object:
            pk.pack_map(static_cast<uint32_t>(v.size()));
            for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
                pk.pack_str(static_cast<uint32_t>(k.size()));
                pk.pack_str_body(k.data(), static_cast<uint32_t>(k.size()));
                Pack(pk, e);
            }
            break;
    }
}

// Copies text and binary data out of the tree, so the result stays valid after the unpacked object
// is released. On an error out may be partly filled; callers pass a local and drop it.
Err ToJson(const msgpack::object& o, Json& out, int depth) {
    if (depth > kMaxDepth) return Err("session value nested too deeply");
    switch (o.type) {
        case msgpack::type::NIL: out = nullptr; return {};
        case msgpack::type::BOOLEAN: out = o.via.boolean; return {};
        case msgpack::type::POSITIVE_INTEGER:
            // MessagePack does not keep the C++ signedness of a non-negative number. Up to
            // INT64_MAX it becomes a signed integer, so an unsigned 5 comes back as signed 5; only
            // larger values stay unsigned.
            if (o.via.u64 <= static_cast<uint64_t>(INT64_MAX)) out = static_cast<int64_t>(o.via.u64);
            else out = o.via.u64;
            return {};
        case msgpack::type::NEGATIVE_INTEGER: out = o.via.i64; return {};
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: out = o.via.f64; return {};
        case msgpack::type::STR: out = std::string(o.via.str.ptr, o.via.str.size); return {};
        case msgpack::type::BIN: {
            const auto* p = reinterpret_cast<const uint8_t*>(o.via.bin.ptr);
            out = Json::binary(std::vector<uint8_t>(p, p + o.via.bin.size));
            return {};
        }
        case msgpack::type::ARRAY: {
            out = Json::array();
            for (uint32_t i = 0; i < o.via.array.size; ++i) {
                Json e;
                if (auto err = ToJson(o.via.array.ptr[i], e, depth + 1)) return err;
                out.push_back(std::move(e));
            }
            return {};
        }
        case msgpack::type::MAP: {
            out = Json::object();
            for (uint32_t i = 0; i < o.via.map.size; ++i) {
                const auto& kv = o.via.map.ptr[i];
                // JSON object keys must be text, so a map with another kind of key fails the whole
                // decode.
                if (kv.key.type != msgpack::type::STR) return Err("session map key is not a text");
                Json e;
                if (auto err = ToJson(kv.val, e, depth + 1)) return err;
                out[std::string(kv.key.via.str.ptr, kv.key.via.str.size)] = std::move(e);
            }
            return {};
        }
        default: return Err("session value of an unsupported kind");
    }
}

}  // namespace

std::string EncodeSessionItem(int64_t expires, const Json& value) {
    msgpack::sbuffer buf;
    Packer pk(buf);
    pk.pack_map(2);
    pk.pack_str(7);
    pk.pack_str_body("Expires", 7);
    // The fixed form takes nine bytes whatever the number, whereas pack_int64 would shrink 60 to a
    // single byte.
    pk.pack_fix_int64(expires);
    pk.pack_str(5);
    pk.pack_str_body("Value", 5);
    Pack(pk, value);
    return std::string(buf.data(), buf.size());
}

// Sets expires and value only on success. The cache loader deletes a file for which this returns
// an error.
Err DecodeSessionItem(std::string_view data, int64_t& expires, Json& value) {
    try {
        size_t off = 0;
        // Bounds arrays and maps to 1048576 elements and strings and binaries to 16 MiB each, so a
        // damaged length field is refused. The extra depth leaves room for the outer map around
        // the value.
        const msgpack::unpack_limit limit(1u << 20, 1u << 20, 1u << 24, 1u << 24, 1u << 20, kMaxDepth + 2);
        msgpack::object_handle oh = msgpack::unpack(data.data(), data.size(), off, nullptr, nullptr, limit);
        const msgpack::object& root = oh.get();
        if (root.type != msgpack::type::MAP) return Err("session file is not a map");
        bool have_expires = false;
        int64_t exp = 0;
        Json val;
        for (uint32_t i = 0; i < root.via.map.size; ++i) {
            const auto& kv = root.via.map.ptr[i];
            if (kv.key.type != msgpack::type::STR) continue;
            const std::string_view name(kv.key.via.str.ptr, kv.key.via.str.size);
            if (name == "Expires") {
                // A non-negative expiry arrives as POSITIVE_INTEGER even though it was packed as
                // signed, so both kinds are accepted.
                if (kv.val.type == msgpack::type::NEGATIVE_INTEGER) exp = kv.val.via.i64;
                else if (kv.val.type == msgpack::type::POSITIVE_INTEGER && kv.val.via.u64 <= static_cast<uint64_t>(INT64_MAX))
                    exp = static_cast<int64_t>(kv.val.via.u64);
                else return Err("session expiry is not an integer");
                have_expires = true;
            } else if (name == "Value") {
                if (auto err = ToJson(kv.val, val, 0)) return err;
            }
        }
        if (!have_expires) return Err("session file without expiry");
        expires = exp;
        value = std::move(val);
        return {};
    } catch (const std::exception& e) {
        // Unpacking throws on truncated or malformed bytes. Turned into an error here, one broken
        // file does not end the loader's walk over the remaining sessions.
        return Err(std::string("decode session file: ") + e.what());
    }
}

}  // namespace pl::cache
