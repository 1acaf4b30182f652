// The Python side of the library's hooks: Ctrl-C during device waits, and the
// log bridge that hands the library's "[err]" lines to a Python callable.
//
// Threads. Device waits run with the interpreter lock released, and log lines
// also come from discovery's probe threads while the main thread holds the
// lock and waits for them. So neither hook ever waits for the lock on a
// thread that is not in a DeviceCall of its own: the interrupt check acts only
// on the main thread inside a DeviceCall; log records are queued under a
// plain mutex and handed to Python by the DeviceCall that ends (lock held) or,
// for lines from other threads, by a pending call the interpreter runs on the
// main thread.
#include <atomic>
#include <deque>
#include <mutex>

#include "Bindings.h"
#include "Trevu/HardwareAPI/Interrupt.h"
#include "Trevu/HardwareAPI/Logging.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

// --- Ctrl-C ---------------------------------------------------------------

unsigned long main_thread_ident = 0;
// DeviceCalls open on this thread (initial-exec: see Library/src/Interrupt.cpp).
__attribute__((tls_model("initial-exec"))) thread_local int device_calls = 0;

// Runs the interpreter's signal handlers, about every 50 ms of a wait. True
// when one raised (KeyboardInterrupt for Ctrl-C); the exception stays set for
// the DeviceCall to raise.
bool CheckSignals() {
    if (device_calls == 0 || PyThread_get_thread_ident() != main_thread_ident) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

// --- Log bridge -------------------------------------------------------------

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

void DeliverRecords();

int DrainPendingRecords(void*) {
    drain_scheduled.store(false);
    DeliverRecords();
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
    if (device_calls == 0 && !drain_scheduled.exchange(true)) {
        Py_AddPendingCall(DrainPendingRecords, nullptr);
    }
}

// With the interpreter lock held and no Python error set.
void DeliverRecords() {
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

DeviceCall::DeviceCall() : exceptions_at_start_(std::uncaught_exceptions()) {
    Interrupt::Clear();
    ++device_calls;
}

DeviceCall::~DeviceCall() noexcept(false) {
    --device_calls;
    Interrupt::Clear();
    if (std::uncaught_exceptions() != exceptions_at_start_) return;  // already failing
    // The signal handler's exception waits while the records are handed over.
    std::optional<py::error_already_set> pending;
    if (PyErr_Occurred() != nullptr) pending.emplace();
    if (device_calls == 0) DeliverRecords();
    // Set by the signal check that ended a wait: a result must not come with it.
    if (pending) throw std::move(*pending);
}

void RegisterSession(py::module_& module) {
    AddStreamMembers(py::reinterpret_borrow<py::class_<IO::SerialStream>>(module.attr("SerialStream")));
    AddMorvex3Members(py::reinterpret_borrow<py::class_<Devices::Morvex3>>(module.attr("Morvex3")));
    AddHandleMembers(py::reinterpret_borrow<py::class_<Devices::Handle>>(module.attr("Handle")));

    main_thread_ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    Interrupt::SetCheck(CheckSignals);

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

    // No hook may call into an interpreter that is shutting down.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        Interrupt::SetCheck(nullptr);
        SetHandler(std::nullopt, true);
    }));
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
