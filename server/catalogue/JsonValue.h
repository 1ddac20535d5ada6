// A small JSON reader for the album descriptions found beside music files
// (album.json). Reads the whole grammar into a tree; a malformed or too deeply
// nested text gives no value rather than a partial one.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harklet::server {

class JsonValue {
public:
    enum class Kind { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };

    static std::optional<JsonValue> parse(std::string_view text);

    Kind kind() const { return kind_; }
    // The string's text; empty for any other kind.
    const std::string& text() const { return text_; }
    // A member of an object; nullptr when absent or not an object.
    const JsonValue* member(const std::string& name) const;
    // An array's elements; empty for any other kind.
    const std::vector<JsonValue>& elements() const { return elements_; }

    // The first member of `names` that holds a non-empty string.
    std::string firstText(std::initializer_list<const char*> names) const;

private:
    friend class JsonParser;
    Kind kind_ = Kind::NUL;
    std::string text_;
    std::vector<JsonValue> elements_;
    std::map<std::string, JsonValue> members_;
};

} // namespace harklet::server
