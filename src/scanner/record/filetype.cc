// File categories by name.
//
// Every pattern of the table is "." followed by letters and digits, a
// regular expression that matches wherever its letters follow any one
// character but a newline. It is applied that way here, without a regular
// expression engine. The categories are tried in the table's order.
#include <array>
#include <span>

#include "scanner/record/record.h"

namespace scanner::record {
namespace {

struct Category {
  std::string_view name;
  std::span<const std::string_view> patterns;
};

constexpr std::string_view kDocument[] = {".pdf",  ".odt", ".odp", ".ods",   ".txt",     ".rtf", ".docx",
                                          ".doc",  ".dotx", ".xls", ".xslx", ".ppt",     ".pptx", ".epub",
                                          ".csv",  ".xps", ".xml", ".pages", ".numbers", ".key"};
constexpr std::string_view kImage[] = {".jpeg", ".jpg", ".jfif", ".gif", ".png", ".bmp", ".exif", ".svg",
                                       ".webp", ".ai",  ".eps",  ".tif", ".psd", ".xcf", ".ai",   ".cdr",
                                       ".raw",  ".cr2", ".nef",  ".orf", ".sr2", ".tif", ".data", ".cap",
                                       ".nef",  ".ari", ".bay",  ".dcr", ".dcs", ".rw1", ".rw2"};
constexpr std::string_view kAudio[] = {".pcm", ".wav", ".aiff", ".mp3", ".aac", ".ogg", ".wma", ".flac", ".alac"};
constexpr std::string_view kVideo[] = {".flv", ".vob", ".avi", ".wmv", ".mov", ".qt",  ".mp4",  ".m4p", ".m4v", ".mpg",
                                       ".mpeg", ".m2v", ".mp2", ".mv4", ".svi", ".3gp", ".3g2", ".amv", ".webm", ".mkv"};

constexpr std::array<Category, 4> kCategories = {{
    {"document", kDocument},
    {"image", kImage},
    {"audio", kAudio},
    {"video", kVideo},
}};

// The name lower-cased for the patterns' sake: ASCII letters, and the two
// runes whose lower case is an ASCII letter (U+0130 gives "i", the Kelvin
// sign U+212A gives "k"). Other bytes stay: they cannot be part of a match.
std::string Lower(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + ('a' - 'A')));
    } else if (c == 0xC4 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xB0) {
      out.push_back('i');
      ++i;
    } else if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
               static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The pattern's letters follow some character that is not a newline.
bool Matches(std::string_view lower, std::string_view pattern) {
  const std::string_view letters = pattern.substr(1);
  for (size_t pos = lower.find(letters, 1); pos != std::string_view::npos; pos = lower.find(letters, pos + 1)) {
    if (lower[pos - 1] != '\n') return true;
  }
  return false;
}

}  // namespace

std::string GetFileType(std::string_view name) {
  const std::string lower = Lower(name);
  for (const Category& c : kCategories) {
    for (std::string_view p : c.patterns) {
      if (Matches(lower, p)) return std::string(c.name);
    }
  }
  return "others";
}

}  // namespace scanner::record
