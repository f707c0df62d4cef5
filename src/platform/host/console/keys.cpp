/*
 * Turns script text, raw terminal bytes and single input bytes into KeyEvent values.
 * decode_terminal_key looks only at the front of the buffer it is given and reports how many bytes
 * were used, so its caller keeps the undecoded rest and calls again, with final set once waiting
 * longer is pointless. parse_script checks a whole text up front and fills a command list that is
 * carried out later. Both paths look codes up in the same tables, named_keys for keys with a name
 * and scan_rows for characters, so a key gets the same codes whichever source it came from.
 */
#include "platform/host/console/keys.h"

#include <cstdio>

#include "platform/host/console/cp437.h"
#include "platform/host/services/text.h"

namespace zavhost {

namespace {

constexpr std::uint8_t esc = 0x1B;

// Scan codes of the PC keyboard for the ASCII characters (US layout).
struct ScanRow {
    const char* characters;
    std::uint8_t first_scan;
};
// A character's place in its string is added to first_scan, so the order inside each string
// matters: 'e' is at place 2 of the 0x10 row and gets 0x12. The shifted string of a row starts at
// the same code, since it is the same physical key.
constexpr ScanRow scan_rows[] = {
    {"1234567890-=", 0x02}, {"!@#$%^&*()_+", 0x02}, {"qwertyuiop[]", 0x10}, {"QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", 0x1E}, {"ASDFGHJKL:\"~", 0x1E}, {"\\zxcvbnm,./", 0x2B}, {"|ZXCVBNM<>?", 0x2B},
};

struct NamedKey {
    const char* name;
    KeyEvent key;
};
// Names are in lower case because find_named compares exactly and parse_key_argument lowers its
// input first.
constexpr NamedKey named_keys[] = {
    {"enter", {0x0D, 0x1C}},  {"esc", {0x1B, 0x01}},   {"space", {0x20, 0x39}},  {"tab", {0x09, 0x0F}},
    {"backspace", {0x08, 0x0E}},
    {"f1", {0x00, 0x3B}},     {"f2", {0x00, 0x3C}},    {"f3", {0x00, 0x3D}},     {"f4", {0x00, 0x3E}},
    {"f5", {0x00, 0x3F}},     {"f6", {0x00, 0x40}},    {"f7", {0x00, 0x41}},     {"f8", {0x00, 0x42}},
    {"f9", {0x00, 0x43}},     {"f10", {0x00, 0x44}},   {"f11", {0x00, 0x85}},    {"f12", {0x00, 0x86}},
    {"up", {0xE0, 0x48}},     {"down", {0xE0, 0x50}},  {"left", {0xE0, 0x4B}},   {"right", {0xE0, 0x4D}},
    {"home", {0xE0, 0x47}},   {"end", {0xE0, 0x4F}},   {"pgup", {0xE0, 0x49}},   {"pgdn", {0xE0, 0x51}},
    {"ins", {0xE0, 0x52}},    {"del", {0xE0, 0x53}},
};

const NamedKey* find_named(std::string_view name) {
    for (const auto& k : named_keys)
        if (name == k.name) return &k;
    return nullptr;
}

// A name missing from named_keys gives an empty KeyEvent, not an error, so each name in the
// decoding tables below must be spelled as it is there.
KeyEvent named(const char* name) {
    const NamedKey* k = find_named(name);
    return k != nullptr ? k->key : KeyEvent{};
}

// The number after "ESC [" and the letter or '~' that ends the sequence.
struct TildeKey {
    int number;
    const char* name;
};
// Home and end have two numbers each because terminals differ. ESC [ 15 ~ is f5; a number that is
// not listed makes decode_csi skip the whole sequence.
constexpr TildeKey tilde_keys[] = {
    {1, "home"}, {2, "ins"},  {3, "del"},  {4, "end"},  {5, "pgup"}, {6, "pgdn"}, {7, "home"}, {8, "end"},
    {11, "f1"},  {12, "f2"},  {13, "f3"},  {14, "f4"},  {15, "f5"},  {17, "f6"},  {18, "f7"},  {19, "f8"},
    {20, "f9"},  {21, "f10"}, {23, "f11"}, {24, "f12"},
};
struct LetterKey {
    char letter;
    const char* name;
};
// Serves both forms of these keys: ESC [ A and ESC O A are each the up arrow.
constexpr LetterKey letter_keys[] = {
    {'A', "up"}, {'B', "down"}, {'C', "right"}, {'D', "left"}, {'H', "home"},
    {'F', "end"}, {'P', "f1"},  {'Q', "f2"},    {'R', "f3"},   {'S', "f4"},
};

const char* letter_key(std::uint8_t letter) {
    for (const auto& k : letter_keys)
        if (static_cast<std::uint8_t>(k.letter) == letter) return k.name;
    return nullptr;
}

DecodedKey found(std::size_t length, KeyEvent key) { return DecodedKey{DecodedKey::Status::key, length, key}; }
DecodedKey skipped(std::size_t length) { return DecodedKey{DecodedKey::Status::ignored, length, KeyEvent{}}; }
// The default DecodedKey is incomplete with length 0, so the caller drops nothing and reads on.
DecodedKey more() { return DecodedKey{}; }
DecodedKey named_found(std::size_t length, const char* name) {
    return name != nullptr ? found(length, named(name)) : skipped(length);
}

// "ESC [" parameters final: the first parameter picks the key; modifiers
// (";5" for Ctrl) do not change it.
DecodedKey decode_csi(const std::uint8_t* bytes, std::size_t size, bool final) {
    std::size_t at = 2;
    if (at < size && bytes[at] == '[') {  // the Linux console's F1-F5: ESC [ [ A..E
        // Only the ESC is used up when nothing more is coming; the '[' after it is decoded as a
        // key of its own by the next call.
        if (at + 1 >= size) return final ? found(1, named("esc")) : more();
        std::uint8_t letter = bytes[at + 1];
        if (letter >= 'A' && letter <= 'E') {
            static const char* names[] = {"f1", "f2", "f3", "f4", "f5"};
            return found(at + 2, named(names[letter - 'A']));
        }
        return skipped(at + 2);
    }
    // -1 stands for "no number given" and matches no row of tilde_keys.
    int first = -1;
    bool in_first = true;
    while (at < size && bytes[at] >= 0x30 && bytes[at] <= 0x3F) {
        std::uint8_t b = bytes[at];
        // ESC [ 15;2 ~ gives 1, then 15; the ';' ends the first parameter, so the 2 is passed over
        // and the key is f5 with length 7.
        if (b >= '0' && b <= '9' && in_first) first = (first < 0 ? 0 : first) * 10 + (b - '0');
        else in_first = false;
        // Keeps a long run of digits from overflowing the int; 9999 is in no table, so such a
        // sequence is still skipped.
        if (first > 9999) first = 9999;
        ++at;
    }
    while (at < size && bytes[at] >= 0x20 && bytes[at] <= 0x2F) ++at;
    if (at >= size) return final ? found(1, named("esc")) : more();
    std::uint8_t last = bytes[at];
    // The byte that broke the sequence is not counted. In ESC [ 1 ESC the first three bytes go and
    // the second ESC starts the next key.
    if (last < 0x40 || last > 0x7E) return skipped(at);  // broken off: drop what came so far
    std::size_t length = at + 1;
    if (last == '~') {
        for (const auto& k : tilde_keys)
            if (k.number == first) return found(length, named(k.name));
        return skipped(length);
    }
    if (last == 'Z') return found(length, KeyEvent{0x00, 0x0F});  // shift-tab
    return named_found(length, letter_key(last));
}

DecodedKey decode_ss3(const std::uint8_t* bytes, std::size_t size, bool final) {
    if (size < 3) return final ? found(1, named("esc")) : more();
    std::uint8_t letter = bytes[2];
    // The keypad in application mode.
    if (letter == 'M') return found(3, named("enter"));
    // The sixteen letters 'j' to 'y' map one to one onto these characters: 'p' is place 6, so '0'.
    // The scan code is that of the main keyboard's key.
    static constexpr char keypad[] = "*+,-./0123456789";
    if (letter >= 'j' && letter <= 'y') return found(3, key_for_character(static_cast<std::uint8_t>(keypad[letter - 'j'])));
    return named_found(3, letter_key(letter));
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Splits off the first word; *rest gets what follows, trimmed.
std::string first_word(const std::string& text, std::string* rest) {
    // rest must not point at text itself: *rest is assigned before the word is cut out of text.
    std::size_t end = 0;
    while (end < text.size() && !blank(text[end])) ++end;
    *rest = trimmed(text.substr(end));
    return text.substr(0, end);
}

bool parse_key_argument(const std::string& argument, KeyEvent* key) {
    if (argument.size() == 1) {
        auto c = static_cast<std::uint8_t>(argument[0]);
        // Space and the control characters have to be written by name, and a single byte from 0x7F
        // up is not a whole UTF-8 character.
        if (c <= 0x20 || c >= 0x7F) return false;
        *key = key_for_character(c);
        return true;
    }
    // Case is ignored for names only: "F1" and "f1" are one key, while "A" and "a" were told apart
    // above.
    if (const NamedKey* k = find_named(lower_ascii(argument))) {
        *key = k->key;
        return true;
    }
    // One character beyond ASCII, written in UTF-8, for the code page's own letters.
    char32_t c = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(argument.data());
    // The whole argument has to be exactly one character, so an unknown name such as "foo" fails
    // here. parse_script has already refused an empty argument.
    if (decode_utf8(bytes, argument.size(), &c) != static_cast<int>(argument.size())) return false;
    int byte = unicode_to_cp437(c);
    // The first test turns away negative results too. 0xE0 is refused because as a character it
    // announces a cursor key.
    if (byte < 0x80 || byte == key_first_extended) return false;
    *key = key_for_character(static_cast<std::uint8_t>(byte));
    return true;
}

}  // namespace

// The order of the steps decides: 0x08, 0x09 and 0x0D are also Ctrl-H, Ctrl-I and Ctrl-M, but the
// named keys come first. For other Ctrl codes the function calls itself once: 0x03 + 0x60 is 'c',
// scan code 0x2E, so the result is {0x03, 0x2E}.
KeyEvent key_for_character(std::uint8_t character) {
    // Enter, esc, space, tab and backspace: their named keys. The bytes that
    // stand for no character are never matched to the keys without one.
    if (character != key_first_function && character != key_first_extended)
        for (const auto& k : named_keys)
            if (k.key.character == character) return k.key;
    // Ctrl and a letter: the letter's key.
    if (character >= 0x01 && character <= 0x1A)
        return KeyEvent{character, key_for_character(static_cast<std::uint8_t>(character + 0x60)).scan_code};
    for (const auto& row : scan_rows)
        for (int i = 0; row.characters[i] != '\0'; ++i)
            if (static_cast<std::uint8_t>(row.characters[i]) == character)
                return KeyEvent{character, static_cast<std::uint8_t>(row.first_scan + i)};
    return KeyEvent{character, 0};
}

bool key_for_byte(std::uint8_t byte, KeyEvent* key) {
    // As a character either value would read as the first half of a two-part key. *key is left as
    // it was.
    if (byte == key_first_function || byte == key_first_extended) return false;
    if (byte == '\r' || byte == '\n') byte = 0x0D;
    if (byte == 0x7F) byte = 0x08;
    *key = key_for_character(byte);
    return true;
}

// Both parts are compared, since f1 to f11 share the character 0x00.
bool is_terminal_f12(KeyEvent key) { return key.character == key_first_function && key.scan_code == scan_f12; }

// Any result other than incomplete has a length of at least 1, and with final set and bytes
// present the result is never incomplete. next_from_terminal relies on both: it erases length
// bytes and loops, and would otherwise spin on the same bytes.
DecodedKey decode_terminal_key(const std::uint8_t* bytes, std::size_t size, bool final) {
    if (size == 0) return more();
    std::uint8_t lead = bytes[0];
    if (lead == esc) {
        if (size == 1) return final ? found(1, named("esc")) : more();
        if (bytes[1] == '[') return decode_csi(bytes, size, final);
        if (bytes[1] == 'O') return decode_ss3(bytes, size, final);
        // ESC before anything else (Alt and a key, two esc keys): the esc key,
        // and what follows is a key of its own.
        return found(1, named("esc"));
    }
    if (lead >= 0x80) {
        char32_t c = 0;
        int length = decode_utf8(bytes, size, &c);
        // 0 is taken as a character cut short, worth waiting for, and a negative length as a
        // broken one. Dropping a single byte lets decoding resume at the very next one.
        if (length == 0) return final ? skipped(1) : more();
        if (length < 0) return skipped(1);
        int byte = unicode_to_cp437(c);
        // A character the code page lacks is dropped with all its bytes, so that its tail is not
        // decoded separately.
        if (byte <= 0 || byte == key_first_extended) return skipped(static_cast<std::size_t>(length));
        return found(static_cast<std::size_t>(length), key_for_character(static_cast<std::uint8_t>(byte)));
    }
    KeyEvent key{};
    if (!key_for_byte(lead, &key)) return skipped(1);
    return found(1, key);
}

// After a failure *commands still holds the lines before the bad one, so it is of use only when
// the result is true.
bool parse_script(const std::string& text, const std::string& file_name, std::vector<ScriptCommand>* commands,
                  std::string* error) {
    commands->clear();
    std::size_t at = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;  // a byte-order mark from an editor
    int line_number = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Blank and comment lines count too, so the number in a message matches the one an editor
        // shows.
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;

        // Returns false so that a caller can report and leave in one statement.
        auto fail = [&](const std::string& message) {
            *error = file_name + ":" + std::to_string(line_number) + ": " + message;
            return false;
        };
        std::string rest;
        std::string word = first_word(line, &rest);
        std::string command = lower_ascii(word);
        ScriptCommand c;
        c.line = line_number;
        if (command == "key") {
            c.kind = ScriptCommand::Kind::key;
            if (rest.empty()) return fail("key needs a character or a key name");
            if (!parse_key_argument(rest, &c.key)) return fail("unknown key \"" + rest + "\"");
        } else if (command == "insert" || command == "eject" || command == "protect") {
            std::string argument;
            std::string drive = first_word(rest, &argument);
            if (!drive_word(drive, &c.drive))
                return fail(command + " needs a drive letter and a colon, e.g. A:");
            if (command == "insert") {
                c.kind = ScriptCommand::Kind::insert;
                if (argument.empty()) return fail("insert needs the path of a medium");
                // The path is all that follows the drive, inner blanks included: "insert A: my
                // disk.img" gives "my disk.img". It is not looked up here.
                c.path = argument;
            } else if (command == "eject") {
                c.kind = ScriptCommand::Kind::eject;
                if (!argument.empty()) return fail("unexpected \"" + argument + "\" after eject " + drive);
            } else {
                c.kind = ScriptCommand::Kind::protect;
                std::string setting = lower_ascii(argument);
                if (setting != "on" && setting != "off") return fail("protect needs on or off");
                c.on = setting == "on";
            }
        } else {
            return fail("unknown command \"" + word + "\"");
        }
        commands->push_back(c);
    }
    return true;
}

// The scan code is shown only where the character alone does not tell the key: f1 is "key 0x00
// 0x3B".
std::string key_trace_text(KeyEvent key) {
    char text[32];
    if (key.character == key_first_function || key.character == key_first_extended)
        std::snprintf(text, sizeof text, "key 0x%02X 0x%02X", key.character, key.scan_code);
    else
        std::snprintf(text, sizeof text, "key 0x%02X", key.character);
    return text;
}

}  // namespace zavhost
