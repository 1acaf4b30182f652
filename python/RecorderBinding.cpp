// The Python class Recorder: argument checks, the file's metadata and lock
// release around Servo::Recorder. The recorder's own thread never enters
// this file.
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Bindings.h"
#include "EffectsBinding.h"
#include "Trevu/HardwareAPI/Servo/Recorder.h"
#include "Trevu/HardwareAPI/Version.h"

namespace Trevu {
namespace HardwareAPI {
namespace Python {

namespace {

// The Recorder class docstring.
constexpr const char* kRecorderDoc =
    "Records a ServoLoop to an MCAP file (profile \"ros2\", CDR messages) that robotics viewers open: "
    "/arm/pose, /arm/twist, /arm/wrench every cycle, /handle/orientation and /handle/buttons with a "
    "handle reader, /loop/stats once a second. Fed by the loop through a lock-free queue and written "
    "by a thread of its own; a file cut short stays readable up to its last whole chunk. With an "
    "effects.Mesh acting, also /mesh/proxy (the first mesh's proxy) in each cycle one acted in.";

// %.17g prints every double so that it reads back as the same value, for example 0.1 as
// "0.10000000000000001".
std::string Text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A null stream, or a stream that reports no port, gives an empty string.
std::string Port(const IO::SerialStream* stream) {
    const char* port = stream != nullptr ? stream->Port() : nullptr;
    return port != nullptr ? port : "";
}

// As str(uuid.UUID) gives it: 8-4-4-4-12 lower-case hex digits, in wire order.
std::string UuidText(const UUID& identifier) {
    // Each byte gives two hex digits, high nibble first, and a dash goes before bytes 4, 6, 8 and
    // 10. Sixteen bytes thus give 8-4-4-4-12 digits, and a byte 0xAB gives "ab".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < identifier.data.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[identifier.data[i] >> 4];
        text += digits[identifier.data[i] & 0x0F];
    }
    return text;
}

// The arm's identity as far as the arm object has read it: the recorder never
// asks the device itself (a loop may be driving it), and says "unknown"
// where nothing was read rather than writing the zeros of a failed call.
void AddIdentity(const Devices::Morvex3& arm, std::map<std::string, std::string>& device) {
    // Reads only what the arm object already holds, so the device is not asked anything here.
    const Devices::Morvex3::KnownIdentity identity = arm.Identity();
    if (identity.info) {
        const Devices::DeviceInfo& info = *identity.info;
        device["identity"] = "wakeup reply";
        device["uuid"] = UuidText(info.device_id_ext);
        device["device_id"] = std::to_string(info.device_id);
        device["device_model_number"] = std::to_string(info.device_model_number);
        device["hardware_version"] = std::to_string(info.hardware_version);
        device["firmware_version"] = std::to_string(info.firmware_version);
    } else {
        // uuid and firmware_version are still written as "unknown", so these keys are present
        // either way.
        device["identity"] = "unknown: no wakeup reply was read on this arm before recording";
        device["uuid"] = "unknown";
        device["firmware_version"] = "unknown";
    }
    // These are added only when the matching query was read on this arm.
    if (identity.device_id) device["queried_device_id"] = UuidText(*identity.device_id);
    if (identity.firmware_version) device["queried_firmware_version"] = UuidText(*identity.firmware_version);
}

// The UTC time at creation, in ISO 8601 form with a Z suffix.
std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r writes into the local utc rather than shared static storage.
    gmtime_r(&now, &utc);
    char text[32];
    // The formatted text is 20 characters, which fits in the 32-character buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

// Builds the recorder's config and file metadata from the loop, its arm and its reader; an empty
// compression string means no compression.
std::unique_ptr<Servo::Recorder> MakeRecorder(
    Servo::ServoLoop& loop, const std::string& path,
    const std::optional<std::map<std::string, std::string>>& metadata, const std::string& compression) {
    Servo::HandleReader* handle = loop.handle_reader();
    Servo::Recorder::Config config;
    config.path = path;
    config.compression = compression;
    // Topics from the handle are recorded only when the loop has a reader.
    config.handle = handle != nullptr;
    const std::string port = Port(loop.arm().stream);
    config.hardware_id = port;
    std::map<std::string, std::string> device{{"model", "Morvex3"}, {"port", port}};
    AddIdentity(loop.arm(), device);
    if (handle != nullptr) device["handle_port"] = Port(handle->handle().stream);
    // Copies of the loop's parameters and config, taken at creation; later changes to the loop are
    // not reflected in the metadata.
    const Servo::Parameters parameters = loop.GetParameters();
    const Servo::ServoLoop::Config& settings = loop.config();
    std::map<std::string, std::string> loop_settings{
        {"rate_hz", Text(settings.rate_hz)},
        {"max_force", Text(parameters.max_force)},
        {"watchdog", Text(parameters.watchdog)},
        {"reply_timeout", Text(settings.reply_timeout)},
        {"realtime", settings.realtime ? "true" : "false"},
        {"hold_cpu_latency", settings.hold_cpu_latency ? "true" : "false"},
        {"handle", handle != nullptr ? "true" : "false"},
    };
    std::map<std::string, std::string> recorder{
        {"library", "TrevuHardwareAPI"},
        {"library_version", kLibraryVersion},
        {"frame_id", Servo::kArmFrameId},
        {"handle_frame_id", Servo::kHandleFrameId},
        {"created", UtcNow()},
        {"compression", compression.empty() ? "none" : compression},
    };
    // The metadata is written in the order device, loop, recorder, followed by session only when
    // the caller gave metadata.
    config.metadata = {{"device", device}, {"loop", loop_settings}, {"recorder", recorder}};
    if (metadata) config.metadata.emplace_back("session", *metadata);
    try {
        // A runtime_error from the recorder's constructor, such as a file it could not open,
        // becomes an OSError with the same message.
        return std::make_unique<Servo::Recorder>(loop, config);
    } catch (const std::runtime_error& error) {
        PyErr_SetString(PyExc_OSError, error.what());
        throw py::error_already_set();
    }
}

// Builds a dict from a snapshot from GetStats plus the current error.
py::dict RecorderStatsDict(const Servo::Recorder& recorder) {
    const Servo::RecorderStats stats = recorder.GetStats();
    py::dict result;
    result["running"] = stats.running;
    result["cycles"] = stats.cycles;
    result["messages"] = stats.messages;
    result["dropped"] = stats.dropped;
    result["chunks"] = stats.chunks;
    result["bytes"] = stats.bytes;
    const std::string error = recorder.Error();
    // An empty error string is reported as None.
    result["error"] = error.empty() ? py::object(py::none()) : py::object(py::str(error));
    return result;
}

namespace {

class RecorderObject {
public:
    // The Python loop and reader objects are stored as members, so they outlive the native
    // pointers taken from them.
    RecorderObject(py::object path, py::object loop, py::object reader, py::object compression,
                   std::optional<std::map<std::string, std::string>> metadata)
        : loop_object_(loop), reader_object_(reader) {
        loop_ = NativeLoop(loop, "loop");
        std::string chunks;
        if (!compression.is_none()) {
            chunks = py::str(compression);
            // Both checks are needed: the isinstance test refuses any non-str whose text happens
            // to read "zstd".
            if (!py::isinstance<py::str>(compression) || (chunks != "zstd" && chunks != "lz4")) {
                throw py::value_error("compression must be None, \"zstd\" or \"lz4\"");
            }
            // Refuses a codec that the Python side allows but this build of the recorder cannot
            // write.
            if (!Servo::Recorder::SupportsCompression(chunks)) {
                throw py::value_error("compression \"" + chunks +
                                      "\" is not built into this module; use None");
            }
        }
        Servo::HandleReader* handle = loop_->handle_reader();
        // A reader may be passed only as a check: it must be the very reader the loop uses, and
        // None skips the check.
        if (!reader.is_none() && &NativeHandleReader(reader, "reader") != handle) {
            throw py::value_error(
                "reader must be the HandleReader given to the loop (ServoLoop(handle=...))");
        }
        // os.fspath accepts a str or a path-like object.
        recorder_ =
            MakeRecorder(*loop_, py::str(py::module_::import("os").attr("fspath")(path)), metadata, chunks);
    }

    void Start() {
        try {
            // The release guard is scoped to the try block, so it is destroyed and the lock
            // retaken before the catch builds the ValueError.
            py::gil_scoped_release release;
            recorder_->Start();
        } catch (const std::runtime_error& error) {
            throw py::value_error(error.what());
        }
    }

    void Stop(bool raise = true) {
        {
            py::gil_scoped_release release;
            // Stop runs with the lock released; the error is read after the lock is retaken.
            recorder_->Stop();
        }
        const std::string error = recorder_->Error();
        // With raise false the failure is not raised here; stats()["error"] still reports it.
        if (raise && !error.empty()) {
            PyErr_SetString(PyExc_OSError, ("the recording failed: " + error).c_str());
            throw py::error_already_set();
        }
    }

    py::dict Stats() const { return RecorderStatsDict(*recorder_); }

    bool Running() const { return recorder_->Running(); }

    ~RecorderObject() {
        py::gil_scoped_release release;
        // The recorder is destroyed while the lock is released. The py::object members are dropped
        // after the body, once the lock is held again.
        recorder_.reset();
    }

private:
    // Released only after recorder_, so the loop outlives the recorder that reads it.
    py::object loop_object_;    // keeps the Python loop, and so its arm, alive
    py::object reader_object_;  // and the reader
    // The native loop taken from loop_object_ by NativeLoop.
    std::shared_ptr<Servo::ServoLoop> loop_;
    // Created in the constructor and destroyed in the destructor without the lock.
    std::unique_ptr<Servo::Recorder> recorder_;
};

}  // namespace

// Registers the Recorder class, which also acts as a context manager.
void RegisterRecorder(py::module_& module) {
    py::class_<RecorderObject>(module, "Recorder", kRecorderDoc)
        .def(py::init<py::object, py::object, py::object, py::object,
                      std::optional<std::map<std::string, std::string>>>(),
             py::arg("path"), py::arg("loop"), py::arg("reader") = py::none(),
             py::arg("compression") = py::none(), py::arg("metadata") = py::none())
        .def("start", &RecorderObject::Start,
             "Start recording the loop's cycles (from its next one); a recorder records once.")
        .def(
            "stop", [](RecorderObject& recorder) { recorder.Stop(); },
            "Write what is queued, finish the file (summary and index) and stop; harmless when stopped. "
            "OSError when writing the file failed.")
        .def("stats", &RecorderObject::Stats,
             "The recording so far: running, cycles, messages, dropped (cycles that found the queue full), "
             "chunks, bytes, error (None, or why writing failed).")
        .def_property_readonly("running", &RecorderObject::Running, "True while recording.")
        .def("__enter__",
             [](RecorderObject& recorder) -> RecorderObject& {
                 // Start's ValueError propagates from the with statement, so the block never runs.
                 recorder.Start();
                 return recorder;
             })
        .def("__exit__", [](RecorderObject& recorder, py::object type, py::object, py::object) {
            // A block that raises already keeps its exception; a failed write
            // stays in stats()["error"] then.
            recorder.Stop(type.is_none());
            // Returning False lets any exception from the block propagate.
            return false;
        });
}

}  // namespace Python
}  // namespace HardwareAPI
}  // namespace Trevu
