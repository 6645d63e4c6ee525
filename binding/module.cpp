#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ladder/hls_encoder.h"
#include "ladder/path_error.h"

namespace py = pybind11;

namespace {

// One bitrate as the caller gives it.
struct bitrate_value {
    int32_t bits_per_second = 0;
};

}  // namespace

namespace pybind11::detail {

// pybind11's own int conversion falls back to __int__ when it may convert, which takes a
// Decimal, a Fraction or anything else with __int__ and truncates it. A bitrate is an
// int or has __index__, as for a list index; anything else is refused like a float.
template <>
struct type_caster<bitrate_value> {
    PYBIND11_TYPE_CASTER(bitrate_value, io_name("typing.SupportsIndex", "int"));

    bool load(handle source, bool) {
        if (!PyIndex_Check(source.ptr())) return false;
        make_caster<int32_t> exact;
        if (!exact.load(source, false)) return false;  // past 32 bits, or __index__ raised
        value.bits_per_second = cast_op<int32_t>(exact);
        return true;
    }

    static handle cast(bitrate_value source, return_value_policy, handle) {
        return PyLong_FromLong(source.bits_per_second);
    }
};

}  // namespace pybind11::detail

namespace {

// A NUL would silently cut the path short; Python's own file functions refuse it the same way.
void refuse_embedded_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

void hls_encoder(std::string input, std::string output, std::vector<std::string> resolution,
                 const std::vector<bitrate_value>& bitrate, std::string key) {
    refuse_embedded_nul(input);
    refuse_embedded_nul(output);
    refuse_embedded_nul(key);
    std::vector<int32_t> bits_per_second;
    bits_per_second.reserve(bitrate.size());
    for (const bitrate_value& rate : bitrate) bits_per_second.push_back(rate.bits_per_second);
    lumarin::hls_encoder(std::move(input), std::move(output), std::move(resolution),
                         std::move(bits_per_second), std::move(key));
}

// A message names the paths it was given, which need not be valid UTF-8 (a bytes path):
// decoded as os.fsdecode() does, like OSError's filename, rather than failing as
// pybind11's own translation would, with a UnicodeDecodeError in place of the error.
void raise_with_message(PyObject* type, const char* message) {
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(message));
    if (!text) throw py::error_already_set();
    PyErr_SetObject(type, text.ptr());
}

// OSError(errno, strerror, filename) picks the subclass for the errno, as open() does.
void raise_os_error(const lumarin::path_error& error) {
    // The decoder returns a new reference, so it is stolen rather than counted again; the
    // filesystem encoding also copes with path bytes that are not UTF-8.
    py::object filename = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(error.filename.data(), static_cast<Py_ssize_t>(error.filename.size())));
    if (!filename) throw py::error_already_set();
    py::tuple args = py::make_tuple(error.code().value(), error.code().message(), filename);
    PyErr_SetObject(PyExc_OSError, args.ptr());
}

}  // namespace

PYBIND11_MODULE(lumarin, m) {
    m.doc() = "HLS Video Transcoding C++ Engine Binding that gave the real power of c++ in python";

    py::register_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) std::rethrow_exception(pending);
        } catch (const lumarin::path_error& error) {
            raise_os_error(error);
        } catch (const std::invalid_argument& error) {
            raise_with_message(PyExc_ValueError, error.what());
        } catch (const std::range_error&) {
            throw;  // pybind11 makes these ValueError and OverflowError; the module throws neither
        } catch (const std::overflow_error&) {
            throw;
        } catch (const std::runtime_error& error) {
            raise_with_message(PyExc_RuntimeError, error.what());
        }
    });

    py::list default_resolution;
    for (const char* rung : {"1080p", "720p", "480p", "360p"}) default_resolution.append(rung);
    py::list default_bitrate;
    for (int rate : {5000000, 2500000, 1000000, 400000}) default_bitrate.append(rate);

    m.def("hls_encoder", &hls_encoder, "Transcode video to HLS with dynamic ABR", py::arg("input"),
          py::arg("output"), py::arg("resolution") = default_resolution,
          py::arg("bitrate") = default_bitrate, py::arg("key") = "enc.keyinfo");
}
