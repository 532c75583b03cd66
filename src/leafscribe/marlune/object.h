// object.h: the few PDF objects leafscribe reads (the information
// dictionary and its values), copied out of MuPDF when the document opens.
#pragma once

#include "lib_string.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class Dict;

// A value: null (absent), a string, a dictionary, or some other type.
class Object {
public:
    enum Type { Null, String, DictType, Other };

    Object() = default;
    static Object makeString(std::string bytes)
    {
        Object o;
        o.type_ = String;
        o.string_ = std::make_shared<LibString>(bytes);
        return o;
    }
    static Object makeDict(std::shared_ptr<const Dict> d)
    {
        Object o;
        o.type_ = DictType;
        o.dict_ = std::move(d);
        return o;
    }
    static Object makeOther()
    {
        Object o;
        o.type_ = Other;
        return o;
    }

    bool isNull() const { return type_ == Null; }
    bool isString() const { return type_ == String; }
    bool isDict() const { return type_ == DictType; }
    // The raw bytes of a string; valid while this object lives.
    const LibString *getString() const { return string_.get(); }
    const Dict *getDict() const { return dict_.get(); }

private:
    Type type_ = Null;
    std::shared_ptr<const LibString> string_;
    std::shared_ptr<const Dict> dict_;
};

class Dict {
public:
    void add(std::string key, Object value) { entries_.emplace_back(std::move(key), std::move(value)); }
    int getLength() const { return static_cast<int>(entries_.size()); }
    // The value under `key`, or a null object.  `recursion` is accepted for
    // the library's interface; values are already resolved.
    Object lookup(const char *key, int recursion = 0) const
    {
        for (const auto &e : entries_)
            if (e.first == key)
                return e.second;
        return Object();
    }

private:
    std::vector<std::pair<std::string, Object>> entries_;
};
