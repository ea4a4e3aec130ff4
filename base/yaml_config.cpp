/*
 * Turns YAML text into typed configuration values in two passes. DocumentReader drives libyaml's
 * event parser over the first document of the stream and builds a flat tree of Node records,
 * linked by their positions in one vector. An alias reuses its anchor's index. While reading, it
 * keeps a nesting bound and a bound on the node count with aliases expanded, and it can record the
 * first repeated mapping key. Filler then walks the top-level mapping, matches section and field
 * keys against the schema and writes each value into its typed target, keeping only the first type
 * error. LoadYamlConfig runs these steps in order and turns each failure into a YamlError.
 */
#include "base/yaml_config.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <yaml.h>

namespace vorlan::base {
namespace {

// A configuration file needs a handful of levels and a few dozen nodes. These bounds keep a
// crafted file (deep brackets, an alias bomb) from costing more than a moment and a few MiB.
constexpr std::size_t kMaxNestingDepth = 64;
// Counted as if every alias were expanded in place, so an alias bomb trips it at once.
constexpr std::uint64_t kMaxDocumentNodes = 100'000;
// Any larger exponent already puts a non-zero number out of the int64 range or below 1.
constexpr std::int64_t kMaxExponent = 1'000'000;

// The boolean words of YAML 1.1, plain scalars only.
constexpr std::array<std::string_view, 11> kTrueWords = {"y",  "Y",  "yes",  "Yes",  "YES", "on",
                                                         "On", "ON", "true", "True", "TRUE"};
constexpr std::array<std::string_view, 11> kFalseWords = {
    "n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"};

// Explicit tags that still let a plain scalar be read as null, boolean or integer. An integer
// field also accepts the float tag, and parseInteger cuts such a value toward zero.
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";

enum class NodeKind { kScalar, kSequence, kMapping };

// One node of the tree. A scalar uses text, a sequence uses items, and a mapping uses pairs. All
// of them are indices into Document::nodes.
struct Node {
    NodeKind kind = NodeKind::kScalar;
    bool plain = false; // scalar written without quotes or block indicator
    std::string tag;    // empty when the file gives none
    std::string text;   // scalar value after YAML's quoting rules, length-counted
    std::vector<std::size_t> items;
    std::vector<std::pair<std::size_t, std::size_t>> pairs; // in file order, repeats kept
    // How many nodes this one stands for with every alias inside it expanded. It is 1 for a
    // scalar; for a collection it is set when the collection ends, so each later alias to it is
    // charged that much again.
    std::uint64_t expanded_size = 1;
    // The one-based line where the node starts, used in error messages.
    std::size_t line = 0;
};

struct Document {
    std::vector<Node> nodes; // aliases refer to their anchor's node, so nodes are shared
    // Set by attach when a node arrives while no collection is open.
    std::size_t root = 0;
    std::optional<YamlError> duplicate; // first repeated key, when repeats are errors
};

tl::unexpected<YamlError> failWith(YamlFailure kind, std::string detail) {
    return tl::unexpected<YamlError>(YamlError{kind, std::move(detail)});
}

// An absent tag or anchor becomes an empty string. onCollectionEnd relies on this to tell that a
// collection had no anchor.
std::string cString(const yaml_char_t* text) {
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

std::string lineOf(std::size_t line) {
    return "line " + std::to_string(line) + ": ";
}

// Owns one libyaml parser. ok_ records whether initialisation succeeded, so the destructor deletes
// only a parser that was set up.
class Parser {
public:
    explicit Parser(std::span<const std::uint8_t> bytes) {
        ok_ = yaml_parser_initialize(&parser_) != 0;
        if (ok_) {
            // libyaml does pointer arithmetic on the input, so never hand it a null pointer.
            static const std::uint8_t kNothing = 0;
            yaml_parser_set_input_string(&parser_, bytes.empty() ? &kNothing : bytes.data(),
                                         bytes.size());
        }
    }
    ~Parser() {
        if (ok_) {
            yaml_parser_delete(&parser_);
        }
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool ok() const { return ok_; }
    yaml_parser_t* get() { return &parser_; }

    std::string problem() const {
        std::string text = "line " + std::to_string(parser_.problem_mark.line + 1) + " column " +
                           std::to_string(parser_.problem_mark.column + 1) + ": ";
        text += parser_.problem != nullptr ? parser_.problem : "unknown parser error";
        if (parser_.context != nullptr) {
            text += std::string(" ") + parser_.context;
        }
        return text;
    }

private:
    yaml_parser_t parser_{};
    bool ok_ = false;
};

// yaml_parser_parse zeroes the event first, so deleting is safe even after a failed parse.
class Event {
public:
    Event() = default;
    ~Event() { yaml_event_delete(&event_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    yaml_event_t* get() { return &event_; }

private:
    yaml_event_t event_{};
};

// Turns libyaml's events for the first document into a Document.
class DocumentReader {
public:
    explicit DocumentReader(YamlDuplicateKeys duplicates) : duplicates_(duplicates) {}

    // Each loop turn parses one event into a fresh Event, which is deleted at the end of the turn.
    // Every handler therefore copies the strings it needs into the Node before returning.
    tl::expected<Document, YamlError> Read(std::span<const std::uint8_t> bytes) {
        Parser parser(bytes);
        if (!parser.ok()) {
            return failWith(YamlFailure::kMalformed, "cannot set up the YAML parser");
        }
        for (;;) {
            Event event;
            if (yaml_parser_parse(parser.get(), event.get()) == 0) {
                return failWith(YamlFailure::kMalformed, parser.problem());
            }
            const yaml_event_t& e = *event.get();
            YamlResult step;
            switch (e.type) {
            // These events carry nothing that the tree needs.
            case YAML_NO_EVENT:
            case YAML_STREAM_START_EVENT:
            case YAML_DOCUMENT_START_EVENT:
                break;
            case YAML_STREAM_END_EVENT:
                // Only reached before any document: the first document's end returns below.
                return failWith(YamlFailure::kNoDocument, "the file holds no YAML document");
            // The stream stops at the end of the first document, so any later documents are never
            // parsed and their errors are never seen.
            case YAML_DOCUMENT_END_EVENT:
                return std::move(document_);
            case YAML_SCALAR_EVENT:
                step = onScalar(e);
                break;
            case YAML_ALIAS_EVENT:
                step = onAlias(e);
                break;
            case YAML_SEQUENCE_START_EVENT:
                step = onCollectionStart(NodeKind::kSequence, e.data.sequence_start.anchor,
                                         e.data.sequence_start.tag, e.start_mark);
                break;
            case YAML_MAPPING_START_EVENT:
                step = onCollectionStart(NodeKind::kMapping, e.data.mapping_start.anchor,
                                         e.data.mapping_start.tag, e.start_mark);
                break;
            // libyaml pairs each end event with the latest start, so the innermost open collection
            // is the one being closed.
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                onCollectionEnd();
                break;
            }
            // step is a default-constructed success for events that do no work.
            if (!step) {
                return tl::unexpected<YamlError>(std::move(step.error()));
            }
        }
    }

private:
    // One collection whose end event has not yet arrived.
    struct Open {
        std::size_t node;
        std::string anchor;
        std::uint64_t counted_before; // counted_ when the collection started
    };

    std::vector<Node>& nodes() { return document_.nodes; }

    // Adds to the running node total and fails once it passes kMaxDocumentNodes. For example, an
    // anchored list of 10 scalars has expanded_size 11, and each alias to it adds 11 more.
    YamlResult count(std::uint64_t expanded) {
        counted_ += expanded;
        if (counted_ > kMaxDocumentNodes) {
            return failWith(YamlFailure::kMalformed, "more than " +
                                                         std::to_string(kMaxDocumentNodes) +
                                                         " nodes with aliases expanded");
        }
        return {};
    }

    // Returns an index rather than a reference, because push_back may move every node. Callers
    // take a reference only after this call.
    std::size_t newNode(NodeKind kind, const yaml_char_t* tag, const yaml_mark_t& mark) {
        Node node;
        node.kind = kind;
        node.tag = cString(tag);
        node.line = mark.line + 1;
        nodes().push_back(std::move(node));
        return nodes().size() - 1;
    }

    // Puts a finished (or, for a collection, just opened) node into its parent.
    void attach(std::size_t child) {
        // Only the top-level node arrives with no collection open.
        if (open_.empty()) {
            document_.root = child;
            return;
        }
        Node& parent = nodes()[open_.back().node];
        if (parent.kind == NodeKind::kSequence) {
            parent.items.push_back(child);
        } else if (pending_key_.back()) {
            parent.pairs.emplace_back(*pending_key_.back(), child);
            pending_key_.back().reset();
        } else {
            pending_key_.back() = child;
        }
    }

    // Counting comes first, so an oversized file fails before the node is stored.
    YamlResult onScalar(const yaml_event_t& e) {
        if (auto counted = count(1); !counted) {
            return counted;
        }
        const std::size_t index = newNode(NodeKind::kScalar, e.data.scalar.tag, e.start_mark);
        Node& node = nodes()[index];
        // Only plain scalars may later be read as null, numbers or booleans.
        node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        // Assigned by length, so NUL bytes inside a scalar are kept.
        node.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        attach(index);
        // A scalar is complete at once, so its anchor is usable right away. A repeated anchor name
        // replaces the earlier one for all later aliases.
        if (e.data.scalar.anchor != nullptr) {
            anchors_[cString(e.data.scalar.anchor)] = index;
        }
        return {};
    }

    // The alias attaches the anchor's own index, so the node is shared, not copied. It is still
    // charged its full expanded size.
    YamlResult onAlias(const yaml_event_t& e) {
        // An anchor is known once its node is complete, so an alias can never form a cycle.
        const std::string name = cString(e.data.alias.anchor);
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) {
            return failWith(YamlFailure::kMalformed,
                            lineOf(e.start_mark.line + 1) + "undefined alias '*" + name + "'");
        }
        if (auto counted = count(nodes()[found->second].expanded_size); !counted) {
            return counted;
        }
        attach(found->second);
        return {};
    }

    YamlResult onCollectionStart(NodeKind kind, const yaml_char_t* anchor, const yaml_char_t* tag,
                                 const yaml_mark_t& mark) {
        // open_ holds the currently open collections, so up to 64 may be open and the start of a
        // 65th fails.
        if (open_.size() >= kMaxNestingDepth) {
            return failWith(YamlFailure::kMalformed, lineOf(mark.line + 1) + "nested deeper than " +
                                                         std::to_string(kMaxNestingDepth));
        }
        // The counter is sampled before this collection counts itself, so its expanded_size
        // includes its own node. In "{a: 1}" that gives 1 + 2 = 3.
        const std::uint64_t before = counted_;
        if (auto counted = count(1); !counted) {
            return counted;
        }
        const std::size_t index = newNode(kind, tag, mark);
        attach(index);
        // The anchor is registered only when the collection ends, so an alias inside its own
        // collection is reported as undefined.
        open_.push_back(Open{index, cString(anchor), before});
        pending_key_.emplace_back();
        return {};
    }

    void onCollectionEnd() {
        Open done = std::move(open_.back());
        open_.pop_back();
        pending_key_.pop_back();
        // The difference covers this collection, all of its descendants and the expanded sizes of
        // the aliases inside it.
        nodes()[done.node].expanded_size = counted_ - done.counted_before;
        if (!done.anchor.empty()) {
            anchors_[done.anchor] = done.node;
        }
        // Mappings are checked as they close, so an inner mapping is checked before its outer one.
        // Only the first repeat found is kept.
        if (duplicates_ == YamlDuplicateKeys::kError && !document_.duplicate) {
            checkRepeatedKeys(done.node);
        }
    }

    // Keys are compared by scalar text alone, ignoring tag and style, so '1' and 1 count as one
    // key. Keys that are collections are not compared. The error names the mapping's line, not the
    // key's.
    void checkRepeatedKeys(std::size_t mapping) {
        const Node& node = nodes()[mapping];
        if (node.kind != NodeKind::kMapping) {
            return;
        }
        std::unordered_set<std::string_view> seen;
        for (const auto& [key, value] : node.pairs) {
            const Node& key_node = nodes()[key];
            if (key_node.kind == NodeKind::kScalar && !seen.insert(key_node.text).second) {
                document_.duplicate = YamlError{YamlFailure::kDuplicateKey,
                                                lineOf(node.line) + "key '" + key_node.text +
                                                    "' repeated in one mapping"};
                return;
            }
        }
    }

    YamlDuplicateKeys duplicates_;
    Document document_;
    std::vector<Open> open_;
    std::vector<std::optional<std::size_t>> pending_key_; // one per open collection
    // Maps an anchor name to its node index; the latest definition of a name wins.
    std::unordered_map<std::string, std::size_t> anchors_;
    // The running node total, with aliases charged at their expanded size.
    std::uint64_t counted_ = 0;
};

// Reads one character at a time, testing the length before each look.
class Cursor {
public:
    // Walks a text one character at a time; every look tests the length first.
    explicit Cursor(std::string_view text) : text_(text) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    bool Next(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool NextDigit() const {
        return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
    }
    bool Take(char c) {
        if (!Next(c)) {
            return false;
        }
        ++pos_;
        return true;
    }
    char TakeAny() { return text_[pos_++]; } // only after a check that a character is there

    // Decimal digits with single or repeated underscores between them; underscores dropped.
    std::string TakeDigits() {
        std::string digits;
        while (NextDigit()) {
            digits.push_back(TakeAny());
            std::size_t after = pos_;
            while (after < text_.size() && text_[after] == '_') {
                ++after;
            }
            if (after > pos_ && after < text_.size() && text_[after] >= '0' &&
                text_[after] <= '9') {
                pos_ = after;
            }
        }
        return digits;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// 99 is above every base in use, so the digit >= base test in parseMagnitude rejects any character
// that is not a digit.
int digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 99;
}

// Digits of `base` with underscores allowed only between digits.
std::optional<std::uint64_t> parseMagnitude(std::string_view digits, int base) {
    // Leading, trailing or missing digits fail, so "0x" and "1_" are rejected while "1__0" passes.
    if (digits.empty() || digits.front() == '_' || digits.back() == '_') {
        return std::nullopt;
    }
    const auto unsigned_base = static_cast<std::uint64_t>(base);
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c == '_') {
            continue;
        }
        const int digit = digitValue(c);
        if (digit >= base) {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(digit);
        // This is value * base + d <= max rearranged so that it cannot overflow. It rejects, for
        // example, 18446744073709551616.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / unsigned_base) {
            return std::nullopt;
        }
        value = value * unsigned_base + d;
    }
    return value;
}

// The magnitude 9223372036854775808 is valid only with a minus sign. It maps straight to the int64
// minimum, because negating it as an int64 would overflow.
std::optional<std::int64_t> withSign(std::uint64_t magnitude, bool negative) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        return magnitude <= kMax ? std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude))
                                 : std::nullopt;
    }
    if (magnitude == kMax + 1) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return magnitude <= kMax ? std::optional<std::int64_t>(-static_cast<std::int64_t>(magnitude))
                             : std::nullopt;
}

// Only lowercase prefixes are recognised. A leading 0 means octal, so "017" is 15, while a lone
// "0" is decimal. "08" fails here and then fails in parseTruncatedMagnitude too, since it has no
// point or exponent.
std::optional<std::uint64_t> parseIntegerMagnitude(std::string_view text) {
    if (text.starts_with("0x")) {
        return parseMagnitude(text.substr(2), 16);
    }
    if (text.starts_with("0o")) {
        return parseMagnitude(text.substr(2), 8);
    }
    if (text.starts_with("0b")) {
        return parseMagnitude(text.substr(2), 2);
    }
    if (text.size() > 1 && text.front() == '0') {
        return parseMagnitude(text, 8);
    }
    return parseMagnitude(text, 10);
}

// A decimal number with a fraction or an exponent, cut toward zero. Done on the digits rather
// than through a double, so 2.99999999999999999999 gives 2 and large values stay exact.
std::optional<std::uint64_t> parseTruncatedMagnitude(std::string_view text) {
    Cursor cursor(text);
    const std::string whole = cursor.TakeDigits();
    std::string fraction;
    const bool has_point = cursor.Take('.');
    if (has_point) {
        fraction = cursor.TakeDigits();
    }
    if (whole.empty() && fraction.empty()) {
        return std::nullopt;
    }
    std::int64_t exponent = 0;
    bool has_exponent = false;
    if (cursor.Take('e') || cursor.Take('E')) {
        has_exponent = true;
        const bool negative = cursor.Take('-');
        if (!negative) {
            cursor.Take('+');
        }
        if (!cursor.NextDigit()) {
            return std::nullopt;
        }
        while (cursor.NextDigit()) {
            // Capping keeps the accumulation from overflowing. A capped exponent always yields
            // either 0 or more than 19 whole digits.
            exponent = std::min(exponent * 10 + (cursor.TakeAny() - '0'), kMaxExponent);
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    if (!cursor.AtEnd() || (!has_point && !has_exponent)) {
        return std::nullopt;
    }

    const std::string digits = whole + fraction;
    const std::size_t first_significant = digits.find_first_not_of('0');
    if (first_significant == std::string::npos) {
        return 0;
    }
    // Number of digits before the point once leading zeros are gone.
    const std::int64_t whole_digits = static_cast<std::int64_t>(whole.size()) + exponent -
                                      static_cast<std::int64_t>(first_significant);
    if (whole_digits <= 0) {
        return 0;
    }
    // digits10 of int64 is 18, so at most 19 digits are kept. That always fits in uint64, and
    // withSign then rejects values above the int64 range.
    if (whole_digits > std::numeric_limits<std::int64_t>::digits10 + 1) {
        return std::nullopt;
    }
    // When the exponent moves the point past the written digits, resize pads with zeros: "1.5e3"
    // keeps "15" and pads it to "1500".
    std::string kept = digits.substr(first_significant, static_cast<std::size_t>(whole_digits));
    kept.resize(static_cast<std::size_t>(whole_digits), '0');
    return parseMagnitude(kept, 10);
}

// A single sign is stripped first, so "-0x10" gives -16 and "-2.7" gives -2. "+-5" fails, because
// the second sign is no digit in either form.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (auto magnitude = parseIntegerMagnitude(text)) {
        return withSign(*magnitude, negative);
    }
    if (auto magnitude = parseTruncatedMagnitude(text)) {
        return withSign(*magnitude, negative);
    }
    return std::nullopt;
}

// Exact matches only, so "tRUE" is not a boolean.
std::optional<bool> parseBoolean(std::string_view text) {
    if (std::find(kTrueWords.begin(), kTrueWords.end(), text) != kTrueWords.end()) {
        return true;
    }
    if (std::find(kFalseWords.begin(), kFalseWords.end(), text) != kFalseWords.end()) {
        return false;
    }
    return std::nullopt;
}

// Empty text counts as null, so a key with no value, such as "key:", is null.
bool isNullWord(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Quoted "null" or "~" stays text, because only plain scalars are null.
bool isNull(const Node& node) {
    return node.kind == NodeKind::kScalar && node.plain &&
           (node.tag.empty() || node.tag == kTagNull) && isNullWord(node.text);
}

// Numbers and booleans are read from plain scalars only; an explicit tag must agree.
bool isPlainOf(const Node& node, std::string_view tag, std::string_view other_tag = {}) {
    return node.kind == NodeKind::kScalar && node.plain &&
           (node.tag.empty() || node.tag == tag || (!other_tag.empty() && node.tag == other_tag));
}

// Writes the values of one document into the schema's targets, collecting type errors.
class Filler {
public:
    explicit Filler(const Document& document) : document_(document) {}

    // Each root key is checked against every section. A root key repeated in the file, allowed
    // when repeats are not errors, fills its section again, so the later value wins. Keys that are
    // not scalars never match.
    void FillRoot(const YamlSchema& schema) {
        for (const auto& [key, value] : node(document_.root).pairs) {
            for (const YamlSection& section : schema.sections) {
                if (keyIs(key, section.key)) {
                    fillSection(section, value);
                }
            }
        }
    }

    const std::optional<std::string>& FirstTypeError() const { return first_error_; }

private:
    const Node& node(std::size_t index) const { return document_.nodes[index]; }

    bool keyIs(std::size_t key, std::string_view name) const {
        return node(key).kind == NodeKind::kScalar && node(key).text == name;
    }

    // Only the first message is kept. Filling goes on after an error, so targets of other valid
    // fields are still written.
    void typeError(std::size_t at, std::string_view path, std::string_view problem) {
        if (!first_error_) {
            first_error_ =
                lineOf(node(at).line) + "'" + std::string(path) + "' " + std::string(problem);
        }
    }

    // A null or empty section leaves all of its fields untouched. The error path is
    // "section.field".
    void fillSection(const YamlSection& section, std::size_t value) {
        const Node& section_node = node(value);
        if (isNull(section_node)) {
            return;
        }
        if (section_node.kind != NodeKind::kMapping) {
            typeError(value, section.key, "is not a mapping");
            return;
        }
        for (const auto& [key, field_value] : section_node.pairs) {
            for (const YamlField& field : section.fields) {
                if (keyIs(key, field.key)) {
                    fillField(field, field_value, section.key + "." + field.key);
                }
            }
        }
    }

    // A null value sets a text to empty, an integer to 0, a boolean to false and a list to empty.
    // A text field takes any scalar, quoted or plain, with any tag. On a type error the target
    // keeps its previous value.
    void fillField(const YamlField& field, std::size_t value, const std::string& path) {
        const Node& v = node(value);
        const bool null = isNull(v);
        if (auto* const* text = std::get_if<std::string*>(&field.target)) {
            if (v.kind != NodeKind::kScalar) {
                typeError(value, path, "is not a scalar");
            } else {
                **text = null ? std::string() : v.text;
            }
        } else if (auto* const* integer = std::get_if<std::int64_t*>(&field.target)) {
            if (null) {
                **integer = 0;
            } else if (auto parsed =
                           isPlainOf(v, kTagInt, kTagFloat) ? parseInteger(v.text) : std::nullopt) {
                **integer = *parsed;
            } else {
                typeError(value, path, "is not an integer in the int64 range");
            }
        } else if (auto* const* boolean = std::get_if<bool*>(&field.target)) {
            if (null) {
                **boolean = false;
            } else if (auto parsed = isPlainOf(v, kTagBool) ? parseBoolean(v.text) : std::nullopt) {
                **boolean = *parsed;
            } else {
                typeError(value, path, "is not a boolean word");
            }
        } else if (auto* const* list = std::get_if<std::vector<std::string>*>(&field.target)) {
            fillList(**list, value, path);
        }
    }

    // The items are gathered in a local vector and assigned only when all of them are scalars, so
    // a bad item leaves the list as it was. A null item becomes an empty string.
    void fillList(std::vector<std::string>& list, std::size_t value, const std::string& path) {
        const Node& v = node(value);
        if (isNull(v)) {
            list.clear();
            return;
        }
        if (v.kind != NodeKind::kSequence) {
            typeError(value, path, "is not a sequence");
            return;
        }
        std::vector<std::string> texts;
        texts.reserve(v.items.size());
        for (const std::size_t item : v.items) {
            const Node& item_node = node(item);
            if (item_node.kind != NodeKind::kScalar) {
                typeError(item, path, "holds an item that is not a scalar");
                return;
            }
            texts.push_back(isNull(item_node) ? std::string() : item_node.text);
        }
        list = std::move(texts);
    }

    const Document& document_;
    std::optional<std::string> first_error_;
};

} // namespace

// Checks run in a fixed order: a parse or bound failure, then a null top-level value, then a
// repeated key, then a top-level value that is not a mapping. Targets are written only after all
// of these pass. Only a type error found while filling can leave some targets already changed.
YamlResult LoadYamlConfig(std::span<const std::uint8_t> bytes, const YamlSchema& schema,
                          const YamlReadRules& rules) {
    auto document = DocumentReader(rules.duplicate_keys).Read(bytes);
    if (!document) {
        return tl::unexpected<YamlError>(std::move(document.error()));
    }
    const Node& root = document->nodes[document->root];
    if (isNull(root)) {
        return failWith(YamlFailure::kNullDocument, "the document's top-level value is null");
    }
    if (document->duplicate) {
        return tl::unexpected<YamlError>(std::move(*document->duplicate));
    }
    if (root.kind != NodeKind::kMapping) {
        return failWith(YamlFailure::kTypeError,
                        lineOf(root.line) + "the top-level value is not a mapping");
    }
    Filler filler(*document);
    filler.FillRoot(schema);
    if (filler.FirstTypeError()) {
        return failWith(YamlFailure::kTypeError, *filler.FirstTypeError());
    }
    return {};
}

// Views the characters as bytes over the same memory and forwards to the byte overload.
YamlResult LoadYamlConfig(std::string_view content, const YamlSchema& schema,
                          const YamlReadRules& rules) {
    return LoadYamlConfig(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()),
                                      content.size()),
        schema, rules);
}

} // namespace vorlan::base
