// Recursive-descent JSON reader with a depth limit, so that hostile nesting
// cannot exhaust the stack.
#include "server/catalogue/JsonValue.h"

#include "server/text/Utf8.h"

#include <cstdint>

namespace harklet::server {

namespace {
// The outermost value has depth 0, so a number may sit inside 64 arrays but not inside 65.
constexpr int MAX_DEPTH = 64;
} // namespace

// Stays outside the unnamed namespace because JsonValue names this class as its friend, and the
// parser fills the private fields directly. Each reading method starts at pos_ and leaves it
// behind what it read. After a false the position means nothing, since the whole parse is given
// up.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : s_(text) {}

    std::optional<JsonValue> document()
    {
        JsonValue v;
        if (!value(v, 0))
            return std::nullopt;
        skipSpace();
        // Anything but white space after the value fails the text, so "{} x" gives no value.
        if (pos_ != s_.size())
            return std::nullopt;
        return v;
    }

private:
    void skipSpace()
    {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // Moves on only when the word matches, so alternatives can be tried one after another. It does
    // not look at what follows: in "truex" the word matches, and the caller then fails on the x.
    bool literal(std::string_view word)
    {
        if (s_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    bool value(JsonValue& v, int depth)
    {
        if (depth > MAX_DEPTH)
            return false;
        skipSpace();
        if (pos_ >= s_.size())
            return false;
        char c = s_[pos_];
        if (c == '{')
            return object(v, depth);
        if (c == '[')
            return array(v, depth);
        if (c == '"') {
            v.kind_ = JsonValue::Kind::STRING;
            return string(v.text_);
        }
        // Only the kind is kept, not which of the two words it was.
        if (literal("true") || literal("false")) {
            v.kind_ = JsonValue::Kind::BOOLEAN;
            return true;
        }
        if (literal("null")) {
            v.kind_ = JsonValue::Kind::NUL;
            return true;
        }
        // Whatever no other branch took must be a number; number() refuses a stray character, so
        // this also catches a "]" after a trailing comma.
        return number(v);
    }

    bool number(JsonValue& v)
    {
        size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-')
            ++pos_;
        size_t digits = pos_;
        while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.' || s_[pos_] == 'e' ||
                                    s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-'))
            ++pos_;
        // A digit must follow the optional minus, so "-", "+1" and ".5" fail. The first test also
        // keeps s_[digits] inside the text when it ends after the minus.
        if (pos_ == digits || s_[digits] < '0' || s_[digits] > '9')
            return false;
        v.kind_ = JsonValue::Kind::NUMBER;
        // The characters are kept without conversion: -1.5e3 stays that text. firstText() still
        // passes over it, as it asks for the kind STRING.
        v.text_ = std::string(s_.substr(start, pos_ - start));
        return true;
    }

    // Builds the value four bits at a time, the first digit highest: "00e9" gives 0xE9.
    bool hex4(uint32_t& out)
    {
        if (pos_ + 4 > s_.size())
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Called with pos_ on the opening quote, and appends to `out`, so callers pass an empty
    // string. Text that ends before the closing quote fails.
    bool string(std::string& out)
    {
        ++pos_; // the opening quote
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"')
                return true;
            // The cast matters where char is signed: the bytes of a UTF-8 sequence, 0x80 and up,
            // would be negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size())
                return false;
            char e = s_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    uint32_t low = 0;
                    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return false;
                }
                appendUtf8(out, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    bool array(JsonValue& v, int depth)
    {
        v.kind_ = JsonValue::Kind::ARRAY;
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        // After a comma an element must follow, so "[1,]" fails, while "[]" was dealt with above.
        for (;;) {
            JsonValue element;
            if (!value(element, depth + 1))
                return false;
            v.elements_.push_back(std::move(element));
            skipSpace();
            if (pos_ >= s_.size())
                return false;
            char c = s_[pos_++];
            if (c == ']')
                return true;
            if (c != ',')
                return false;
        }
    }

    bool object(JsonValue& v, int depth)
    {
        v.kind_ = JsonValue::Kind::OBJECT;
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            std::string name;
            if (pos_ >= s_.size() || s_[pos_] != '"' || !string(name))
                return false;
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_++] != ':')
                return false;
            JsonValue member;
            if (!value(member, depth + 1))
                return false;
            // With a repeated name the last value wins: {"a":1,"a":2} keeps 2.
            v.members_.insert_or_assign(std::move(name), std::move(member));
            skipSpace();
            if (pos_ >= s_.size())
                return false;
            char c = s_[pos_++];
            if (c == '}')
                return true;
            if (c != ',')
                return false;
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

std::optional<JsonValue> JsonValue::parse(std::string_view text) { return JsonParser(text).document(); }

// Other kinds have no members, so the lookup needs no check of the kind. The pointer is into this
// value's map and holds only as long as the value does.
const JsonValue* JsonValue::member(const std::string& name) const
{
    auto it = members_.find(name);
    return it == members_.end() ? nullptr : &it->second;
}

// The order of `names` is the order of preference. Empty strings and members of another kind are
// passed over, so a later name can still answer.
std::string JsonValue::firstText(std::initializer_list<const char*> names) const
{
    for (const char* name : names) {
        const JsonValue* m = member(name);
        if (m && m->kind() == Kind::STRING && !m->text().empty())
            return m->text();
    }
    return {};
}

} // namespace harklet::server
