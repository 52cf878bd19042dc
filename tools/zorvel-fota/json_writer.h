#pragma once
// Builds one flat JSON object, written as a single line. Texts that come from the device may hold
// any bytes: invalid UTF-8 and control characters are escaped so that every line stays valid JSON.

#include <cstdint>
#include <string>

namespace zfota {

class JsonWriter {
  public:
    JsonWriter& field(const std::string& key, const std::string& value);
    JsonWriter& field(const std::string& key, const char* value);
    JsonWriter& field(const std::string& key, int64_t value);
    JsonWriter& field(const std::string& key, int value) { return field(key, int64_t{value}); }
    JsonWriter& field(const std::string& key, double value);
    JsonWriter& field(const std::string& key, bool value);
    JsonWriter& null(const std::string& key);

    // The object, without a trailing newline.
    std::string str() const { return "{" + mBody + "}"; }

    static std::string quote(const std::string& text);

  private:
    void key(const std::string& k);
    std::string mBody;
};

}  // namespace zfota
