// Parsing of signature texts such as "f(a, /, b: int = 0, *args, c, **kw) -> str".
#include "tarnis/function.h"

#include <stdexcept>

namespace tarnis {

namespace {

std::string trim(std::string s) {
    size_t a = s.find_first_not_of(" \t\n");
    size_t b = s.find_last_not_of(" \t\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Splits at top-level commas, ignoring those inside brackets and quotes.
std::vector<std::string> split_top(const std::string& s, char sep) {
    std::vector<std::string> out;
    int depth = 0;
    char quote = 0;
    std::string cur;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            cur += c;
            if (c == '\\' && i + 1 < s.size()) cur += s[++i];
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == sep && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

// Finds sep at top level (outside brackets and quotes); npos when absent.
size_t find_top(const std::string& s, char sep) {
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == sep && depth == 0) return i;
    }
    return std::string::npos;
}

std::string unquote_annotation(std::string a) {
    if (a.size() >= 2 && (a.front() == '\'' || a.front() == '"') && a.back() == a.front())
        return a.substr(1, a.size() - 2);
    return a;
}

}  // namespace

Signature Signature::parse(const char* text) {
    std::string t(text);
    size_t open = t.find('(');
    size_t close = t.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        throw std::invalid_argument(std::string("malformed signature: ") + text);
    Signature sig;
    sig.name = trim(t.substr(0, open));
    std::string rest = trim(t.substr(close + 1));
    if (rest.rfind("->", 0) == 0) {
        sig.return_annotation = unquote_annotation(trim(rest.substr(2)));
        sig.has_return_annotation = true;
    }
    bool keyword_only = false;
    for (const std::string& item : split_top(t.substr(open + 1, close - open - 1), ',')) {
        if (item == "/") {
            for (Param& p : sig.params) p.kind = Param::positional_only;
            continue;
        }
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        Param p;
        std::string body = item;
        if (body.rfind("**", 0) == 0) {
            p.kind = Param::var_keyword;
            body = body.substr(2);
        } else if (body.rfind("*", 0) == 0) {
            p.kind = Param::var_positional;
            body = body.substr(1);
            keyword_only = true;
        } else if (keyword_only) {
            p.kind = Param::keyword_only;
        }
        size_t eq = find_top(body, '=');
        if (eq != std::string::npos) {
            p.default_expr = trim(body.substr(eq + 1));
            p.has_default = true;
            body = trim(body.substr(0, eq));
        }
        size_t colon = find_top(body, ':');
        if (colon != std::string::npos) {
            p.annotation = unquote_annotation(trim(body.substr(colon + 1)));
            p.has_annotation = true;
            body = trim(body.substr(0, colon));
        }
        p.name = trim(body);
        if (p.kind == Param::var_positional) sig.var_positional = static_cast<int>(sig.params.size());
        if (p.kind == Param::var_keyword) sig.var_keyword = static_cast<int>(sig.params.size());
        sig.params.push_back(std::move(p));
    }
    for (const Param& p : sig.params)
        if (p.kind == Param::positional_only || p.kind == Param::positional_or_keyword) ++sig.n_positional;
    if (sig.n_positional == sig.params.size()) sig.exact_arity = sig.n_positional;
    return sig;
}

}  // namespace tarnis
