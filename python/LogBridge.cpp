// The log bridge: LogRecord and set_log_handler, which hand the library's
// "[err]" lines to a Python callable.
//
// Threads. Log lines come from device waits that run with the interpreter
// lock released, and from discovery's probe threads while the main thread
// holds the lock and waits for them. So the bridge never waits for the lock:
// records are queued under a plain mutex and handed to Python by the
// DeviceCall that ends (lock held) or, for lines from other threads, by a
// pending call the interpreter runs on the main thread.
#include "LogBridge.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Bindings.h"
#include "DeviceCall.h"
#include "Trevu/HardwareAPI/Logging.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

struct Record {
    std::string message;
    std::string source;
    unsigned line;
    std::optional<std::string> port;
    int error;
    std::string text;
};

std::mutex queue_mutex;
std::deque<Record> queued;  // guarded by queue_mutex
// Whether queued may hold records: lets a device call that logged nothing end
// without taking the mutex.
std::atomic<bool> records_queued{false};
std::atomic<bool> drain_scheduled{false};
// The Python handler; touched only with the interpreter lock held.
PyObject* python_handler = nullptr;

int DrainPendingRecords(void*) {
    drain_scheduled.store(false);
    DeliverLogRecords();
    return 0;
}

// The library's handler: any thread, with or without the interpreter lock.
void QueueRecord(const LogRecord& record) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        queued.push_back(
            Record{record.message, record.source, record.line,
                   record.port != nullptr ? std::optional<std::string>(record.port) : std::nullopt,
                   record.error, record.text});
        records_queued.store(true);
    }
    // Records of a device call on this thread are handed over when it ends;
    // others wait for the main thread.
    if (!InDeviceCall() && !drain_scheduled.exchange(true)) {
        Py_AddPendingCall(DrainPendingRecords, nullptr);
    }
}

void SetHandler(const std::optional<py::function>& handler, bool keep_stderr) {
    if (handler) {
        py::object previous = py::reinterpret_steal<py::object>(python_handler);
        python_handler = handler->inc_ref().ptr();
        SetLogHandler(QueueRecord, keep_stderr);
    } else {
        SetLogHandler(nullptr, true);
        py::object previous = py::reinterpret_steal<py::object>(python_handler);
        python_handler = nullptr;
        std::lock_guard<std::mutex> lock(queue_mutex);
        queued.clear();
        records_queued.store(false);
    }
}

constexpr const char* kRecordKeys[] = {"message", "source", "line", "port", "errno"};

}  // namespace

void DeliverLogRecords() {
    if (!records_queued.load()) return;
    std::deque<Record> records;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        records.swap(queued);
        records_queued.store(false);
    }
    if (python_handler == nullptr) return;
    const py::object handler = py::reinterpret_borrow<py::object>(python_handler);
    for (Record& record : records) {
        try {
            handler(py::cast(std::move(record)));
        } catch (py::error_already_set& error) {
            // A logging failure must not break the device call: report it the
            // way Python reports errors it cannot raise.
            error.discard_as_unraisable(handler);
        }
    }
}

void RegisterLogBridge(py::module_& module) {
    py::class_<Record>(module, "LogRecord",
                       "One \"[err]\" line of the library, as handed to set_log_handler's "
                       "handler. The fields read as attributes or as keys.")
        .def_readonly("message", &Record::message, "The message's own text.")
        .def_readonly("source", &Record::source, "The source tag, such as \"Library/src/Device\".")
        .def_readonly("line", &Record::line, "The source line number the message carries.")
        .def_readonly("port", &Record::port, "The path of the stream that failed, or None.")
        .def_readonly("errno", &Record::error, "errno as the failing system call left it.")
        .def(
            "__getitem__",
            [](py::object self, const std::string& key) -> py::object {
                for (const char* known : kRecordKeys) {
                    if (key == known) return self.attr(known);
                }
                throw py::key_error(key);
            },
            py::arg("key"))
        .def("keys",
             [](const Record&) {
                 return std::vector<std::string>(std::begin(kRecordKeys), std::end(kRecordKeys));
             })
        .def("__str__", [](const Record& record) { return record.text; })
        .def("__repr__", [](const Record& record) {
            return "<TrevuHardwareAPI.LogRecord " + py::repr(py::str(record.text)).cast<std::string>() + ">";
        });

    module.def("set_log_handler", &SetHandler,
               "Send the library's \"[err]\" lines to handler(record) instead of stderr; "
               "keep_stderr also writes them to stderr as before. None restores the default.",
               py::arg("handler"), py::arg("keep_stderr") = false);

    // No handler may be called by an interpreter that is shutting down.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { SetHandler(std::nullopt, true); }));
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
