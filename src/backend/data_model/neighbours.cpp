/*
 * Loads attachment files, prints attachments and variables, and evaluates formulas. Evaluation
 * copies the installed evaluator out of a global guarded by a mutex and calls it; with none
 * installed, a small reader splits the text into tokens and computes the value while it parses
 * them. The small reader knows names, quoted texts, plus signs, brackets and join, and hands
 * anything else to needs_engine, which throws NotImplementedError. Formulas also convert to and
 * from a JSON map.
 */
#include "backend/data_model/neighbours.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"

namespace vx::data_model {

std::string_view field_kind_name(FieldKind kind) noexcept {
  // The enum value is the index, so the names must stay in the order of FieldKind and a new kind
  // needs its name at the same position.
  static constexpr std::array<std::string_view, 13> kNames = {
      "StringField",   "BooleanField",   "IntegerField", "NumericField", "DateField",
      "TimeField",     "DateTimeField",  "DurationField", "ReferenceField", "ListField",
      "ChoiceField",   "CurrencyField",  "OtherField"};
  return kNames[static_cast<std::size_t>(kind)];
}

namespace {

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four characters and a started group counts as whole: 4 bytes reserve (4 +
  // 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each round splits 24 bits into four 6-bit indexes. For Man the indexes are 19, 22, 5 and 46,
  // giving TWFu.
  for (; i + 2 < data.size(); i += 3) {
    auto a = static_cast<unsigned char>(data[i]), b = static_cast<unsigned char>(data[i + 1]),
         c = static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[a >> 2];
    out += kAlphabet[((a & 3) << 4) | (b >> 4)];
    out += kAlphabet[((b & 15) << 2) | (c >> 6)];
    out += kAlphabet[c & 63];
  }
  // One byte left over gives two characters and two padding signs, so M becomes TQ==; two bytes
  // give three and one, so Ma becomes TWE=. With nothing left over neither branch runs, and empty
  // data gives empty text.
  if (i + 1 == data.size()) {
    auto a = static_cast<unsigned char>(data[i]);
    out += kAlphabet[a >> 2];
    out += kAlphabet[(a & 3) << 4];
    out += "==";
  } else if (i + 2 == data.size()) {
    auto a = static_cast<unsigned char>(data[i]), b = static_cast<unsigned char>(data[i + 1]);
    out += kAlphabet[a >> 2];
    out += kAlphabet[((a & 3) << 4) | (b >> 4)];
    out += kAlphabet[(b & 15) << 2];
    out += '=';
  }
  return out;
}

// The MIME types of the files users attach most; others have none.
std::optional<std::string> guess_mime_type(const std::filesystem::path& p) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".txt", "text/plain"},        {".csv", "text/csv"},          {".html", "text/html"},
      {".htm", "text/html"},         {".json", "application/json"}, {".xml", "application/xml"},
      {".pdf", "application/pdf"},   {".zip", "application/zip"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".svg", "image/svg+xml"},     {".webp", "image/webp"},       {".doc", "application/msword"},
      {".xls", "application/vnd.ms-excel"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},
  };
  // Only the last extension counts and its ASCII capitals are lowered first: photo.JPG gives
  // image/jpeg, while a.tar.gz is looked up as .gz and has no type.
  std::string ext = p.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, t] : kTypes)
    if (ext == e) return std::string(t);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Attachment> Attachment::load_from_path(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved before anything else runs, since building the message may change it.
    int err = errno;
    std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py_repr_string(path.string());
    if (err == ENOENT) throw FileNotFound(msg);
    if (err == EACCES) throw PermissionError(msg);
    throw OSError(msg);
  }
  // The extra brackets round the first iterator keep this from being read as a function
  // declaration. Binary mode matters as well, since the size and the Base64 text must reflect the
  // exact bytes on disk.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto a = std::make_shared<Attachment>();
  a->file_name = path.filename().string();
  // This is the size of the raw content, not of the longer Base64 text.
  a->file_size = static_cast<std::int64_t>(content.size());
  a->file_type = guess_mime_type(path);
  a->url = path.string();
  a->base64_data = base64(content);
  return a;
}

std::string Attachment::repr() const {
  // The content is left out of the printed form, as it can be large.
  std::string out = "file_name=" + py_repr_string(file_name);
  out += " file_type=" + (file_type ? py_repr_string(*file_type) : std::string("None"));
  out += " file_size=" + (file_size ? std::to_string(*file_size) : std::string("None"));
  out += " url=" + (url ? py_repr_string(*url) : std::string("None"));
  out += " record_id=" + py_repr(record_id);
  return out;
}

std::string Variable::repr() const { return "Variable(name=" + py_repr_string(name) + ", value=" + py_repr(value) + ")"; }

// ---- formulas ---------------------------------------------------------------

namespace {

// Guards g_evaluator, which may be replaced while another thread evaluates.
std::mutex g_evaluator_mutex;
Expression::Evaluator g_evaluator;

struct MiniToken {
  char kind;  // 'n' name, 's' text, or the character itself
  std::string text;
};

[[noreturn]] void needs_engine(const std::string& text) {
  throw NotImplementedError("This formula needs the formula engine: '" + text + "'");
}

// Turns the whole text into tokens before any evaluation, so an unsupported character such as a
// digit or a comma outside quotes is refused before a variable is looked up.
std::vector<MiniToken> mini_tokens(const std::string& text) {
  std::vector<MiniToken> out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t b = i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
      out.push_back({'n', text.substr(b, i - b)});
    } else if (c == '\'' || c == '"') {
      std::string s;
      ++i;
      while (i < text.size() && text[i] != c) {
        // A backslash takes the next character with it, so an escaped quote does not end the text.
        // An n gives a line break and a t a tab; other characters stand for themselves, which
        // drops the backslash.
        if (text[i] == '\\' && i + 1 < text.size()) {
          char e = text[++i];
          s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          s += text[i];
        }
        ++i;
      }
      // The text ran out before the closing quote.
      if (i >= text.size()) needs_engine(text);
      ++i;
      out.push_back({'s', std::move(s)});
    } else if (c == '+' || c == '.' || c == '(' || c == ')') {
      out.push_back({c, std::string(1, c)});
      ++i;
    } else {
      needs_engine(text);
    }
  }
  return out;
}

// A recursive-descent reader that computes while it parses: expr handles chains of plus, primary a
// single operand, and p_ is the next unread token. It holds references to the text and the
// variables, so it must not outlive them, and run is meant for one call because p_ is not reset.
class MiniEvaluator {
 public:
  MiniEvaluator(const std::string& text, const ValueMap& vars) : text_(text), vars_(vars), t_(mini_tokens(text)) {}

  Value run() {
    if (t_.empty()) needs_engine(text_);
    Value v = expr();
    // Tokens left over mean a form the grammar does not cover. In name.join(x) the name is read as
    // a complete operand, and the dot after it ends up here.
    if (p_ != t_.size()) needs_engine(text_);
    return v;
  }

 private:
  Value expr() {
    Value v = primary();
    while (p_ < t_.size() && t_[p_].kind == '+') {
      ++p_;
      // Chains group from the left: a + b + c adds a and b first, so the first mismatched pair
      // decides the error.
      v = plus(v, primary());
    }
    return v;
  }

  Value primary() {
    if (p_ >= t_.size()) needs_engine(text_);
    MiniToken tok = t_[p_++];
    if (tok.kind == '(') {
      Value v = expr();
      expect(')');
      return v;
    }
    if (tok.kind == 'n') {
      const Value* v = vars_.find(std::string_view(tok.text));
      if (v == nullptr) throw NameError("name '" + tok.text + "' is not defined");
      return *v;
    }
    if (tok.kind != 's') needs_engine(text_);
    // Only a quoted text may be followed by join. Its argument is a full expression, so ';
    // '.join(names) with the list a, b gives "a; b".
    if (p_ < t_.size() && t_[p_].kind == '.') {
      ++p_;
      if (p_ >= t_.size() || t_[p_].kind != 'n' || t_[p_].text != "join") needs_engine(text_);
      ++p_;
      expect('(');
      Value arg = expr();
      expect(')');
      return join(tok.text, arg);
    }
    return Value(tok.text);
  }

  void expect(char k) {
    if (p_ >= t_.size() || t_[p_].kind != k) needs_engine(text_);
    ++p_;
  }

  static Value plus(const Value& a, const Value& b) {
    // Only texts can be added. The messages follow Python's own wording, which differs depending
    // on whether the left operand is text.
    if (a.is_string() && b.is_string()) return Value(a.as_string() + b.as_string());
    if (a.is_string()) throw TypeError("can only concatenate str (not \"" + b.type_name() + "\") to str");
    throw TypeError("unsupported operand type(s) for +: '" + a.type_name() + "' and '" + b.type_name() + "'");
  }

  static Value join(const std::string& sep, const Value& arg) {
    if (!arg.is_list()) throw TypeError("can only join an iterable");
    std::string out;
    std::size_t i = 0;
    for (const Value& item : arg.as_list().items) {
      if (!item.is_string())
        throw TypeError("sequence item " + std::to_string(i) + ": expected str instance, " + item.type_name() +
                        " found");
      // The separator goes before each item but the first, so an empty list gives empty text and a
      // single item stands alone.
      if (i++ > 0) out += sep;
      out += item.as_string();
    }
    return Value(std::move(out));
  }

  const std::string& text_;
  const ValueMap& vars_;
  std::vector<MiniToken> t_;
  std::size_t p_ = 0;
};

}  // namespace

void Expression::install_evaluator(Evaluator evaluator) {
  std::lock_guard lock(g_evaluator_mutex);
  g_evaluator = std::move(evaluator);
}

Value Expression::evaluate(const ValueMap& variables) const {
  Evaluator ev;
  {
    std::lock_guard lock(g_evaluator_mutex);
    // The evaluator is copied under the lock and called after it is released. Calling it while
    // locked would make evaluations wait for one another, and would deadlock if the evaluator
    // itself evaluated an expression.
    ev = g_evaluator;
  }
  if (ev) return ev(expression_string, variables);
  return MiniEvaluator(expression_string, variables).run();
}

Value Expression::to_json() const {
  Value m = Value::map();
  m.as_map().set("expression_string", expression_string);
  m.as_map().set("validation_issues", validation_issues);
  return m;
}

Expression Expression::from_json(const Value& v) {
  if (!v.is_map()) throw ValueError("Input should be a valid dictionary or instance of Expression");
  const Value* text = v.as_map().find(std::string_view("expression_string"));
  if (text == nullptr) throw ValueError("expression_string\n  Field required");
  if (!text->is_string()) throw ValueError("expression_string\n  Input should be a valid string");
  Expression e(text->as_string());
  // Issues that are absent or not a list are passed over, which leaves the empty list the
  // expression starts with.
  if (const Value* issues = v.as_map().find(std::string_view("validation_issues")); issues && issues->is_list())
    e.validation_issues = *issues;
  return e;
}

}  // namespace vx::data_model
