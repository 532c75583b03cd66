// Generator objects written in C++ as coroutines: send, throw, close and StopIteration.
//
//   tarnis::Generator count_to(int n) {
//       for (int i = 0; i < n; ++i) {
//           py::object sent = co_yield py::int_(i);  // the value passed to send()
//       }
//       co_return py::none();                        // every body ends with co_return
//   }
//   return tarnis::make_generator(count_to(3), "count_to", "Tarnis.X.count_to");
//
// An exception thrown into the generator surfaces as py::error_already_set at
// the co_yield; one leaving the body propagates to the caller of send/next.
#pragma once

#include "tarnis/handles.h"

#include <coroutine>
#include <exception>

namespace tarnis {

class Generator {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct Resume {
        promise_type* promise;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        py::object await_resume() const;
    };

    struct promise_type {
        py::object yielded;
        py::object sent;
        py::object result;
        PyObject* pending = nullptr;  // exception to raise at the co_yield (owned)
        std::exception_ptr error;

        Generator get_return_object() { return Generator(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        Resume yield_value(py::object v) {
            yielded = std::move(v);
            return Resume{this};
        }
        void return_value(py::object v) { result = std::move(v); }
        void unhandled_exception() { error = std::current_exception(); }
    };

    Generator(Generator&& o) noexcept : h_(o.h_) { o.h_ = {}; }
    Generator(const Generator&) = delete;
    ~Generator() {
        if (h_) h_.destroy();
    }
    handle_type release() {
        handle_type h = h_;
        h_ = {};
        return h;
    }

private:
    explicit Generator(handle_type h) : h_(h) {}
    handle_type h_;
};

// Wraps a coroutine in an interpreter-level generator object.
py::object make_generator(Generator body, const char* name, const char* qualname);

}  // namespace tarnis
