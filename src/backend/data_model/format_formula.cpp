/*
 * Evaluates small text formulas made of quoted strings, variable names, +, parentheses and a join
 * on a quoted separator, for use when no formula engine can be had. make_format_expression tries
 * the engine first and falls back to the built-in expression on RuntimeError. That expression only
 * stores its text; each evaluate call splits it into tokens and computes the result while walking
 * them. Syntax beyond this subset therefore fails at evaluation, not when the expression is made.
 */
#include "backend/data_model/format_formula.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/projects/variables.hpp"

namespace vx {

namespace {

struct MiniToken {
  char kind;  // 'n' name, 's' text, or the character itself
  std::string text;
};

[[noreturn]] void needs_engine(const std::string& text) {
  throw NotImplementedError("This formula needs the formula engine: '" + text + "'");
}

// Splits the whole text before anything is evaluated, so one unsupported character, such as a
// digit outside a name or quotes, refuses the formula even if the rest is valid.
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
        if (text[i] == '\\' && i + 1 < text.size()) {
          // Only n and t have a special meaning after a backslash; any other character stands for
          // itself, which is how a quote gets inside quoted text.
          char e = text[++i];
          s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          s += text[i];
        }
        ++i;
      }
      // Running off the end means the closing quote never came.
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

// Holds references to the text and the variables, so both must outlive it. It is good for one run,
// since the token position is never reset.
class MiniEvaluator {
 public:
  MiniEvaluator(const std::string& text, const ValueMap& vars) : text_(text), vars_(vars), t_(mini_tokens(text)) {}

  Value run() {
    if (t_.empty()) needs_engine(text_);
    Value v = expr();
    // Tokens left over, as in "a b", mean the text was not one whole expression.
    if (p_ != t_.size()) needs_engine(text_);
    return v;
  }

 private:
  Value expr() {
    Value v = primary();
    while (p_ < t_.size() && t_[p_].kind == '+') {
      // Adds from left to right. A trailing + is caught by primary, which finds no token to read.
      ++p_;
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
    // A dot is accepted only right after quoted text, and only for join. After a name it stays
    // unread and the formula is refused.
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
      // The separator goes before every item but the first: "-" with the items a and b gives
      // "a-b", and an empty list gives empty text.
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

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `name` stands in `text` with no word character right before or after it.
bool has_whole_word(const std::string& text, const std::string& name) {
  // An empty name would be found at every position, so it is ruled out first.
  if (name.empty()) return false;
  // A hit inside a longer word does not end the search: for "id" in "uid + id" the first hit is
  // rejected and the second accepted.
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || !is_word_char(text[at - 1])) && (end == text.size() || !is_word_char(text[end]))) return true;
  }
  return false;
}

class BuiltinFormatExpression final : public projects::Expression {
 public:
  explicit BuiltinFormatExpression(std::string text) : text_(std::move(text)) {}

  Value evaluate(const Record* /*source_record*/, const ValueMap* variable_dict) override {
    // Stands in for a missing dictionary, so that any name in the formula raises NameError.
    static const ValueMap kNoVariables;
    return MiniEvaluator(text_, variable_dict != nullptr ? *variable_dict : kNoVariables).run();
  }

  // Searches the raw text, not the tokens, so it also answers for formulas that evaluate would
  // refuse, and it counts names inside quoted text.
  projects::VariableSet uses_variables(const std::vector<projects::VariablePtr>& possible_variables) override {
    projects::VariableSet out;
    for (const auto& v : possible_variables)
      if (v && has_whole_word(text_, v->name)) out.insert(v);
    return out;
  }

 private:
  std::string text_;
};

}  // namespace

std::unique_ptr<projects::Expression> make_builtin_format_expression(const std::string& text) {
  return std::make_unique<BuiltinFormatExpression>(text);
}

std::unique_ptr<projects::Expression> make_format_expression(const std::string& text) {
  try {
    return projects::make_expression(text);
  } catch (const RuntimeError&) {
    // Making an expression only fails when no engine is installed: making
    // one neither parses nor evaluates.
    return make_builtin_format_expression(text);
  }
}

}  // namespace vx
