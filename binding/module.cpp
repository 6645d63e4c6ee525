/*
 * Exposes one function to Python and turns its C++ failures into Python exceptions. A call has its
 * strings checked for NULs, then moves its arguments on to the lumarin function of the same name.
 * A path_error coming back passes through the registered translator, which sets an OSError with
 * errno, message and path.
 */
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

// A NUL would silently cut the path short; Python's own file functions refuse it the same way.
void refuse_embedded_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

void hls_encoder(std::string input, std::string output, std::vector<std::string> resolution,
                 std::vector<int32_t> bitrate, std::string key) {
    refuse_embedded_nul(input);
    refuse_embedded_nul(output);
    refuse_embedded_nul(key);
    lumarin::hls_encoder(std::move(input), std::move(output), std::move(resolution),
                         std::move(bitrate), std::move(key));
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
            // Rethrowing is how the type is found. What the catch does not match leaves the lambda
            // for pybind11's other translators, so std::invalid_argument still becomes ValueError.
            if (pending) std::rethrow_exception(pending);
        } catch (const lumarin::path_error& error) {
            raise_os_error(error);
        }
    });

    py::list default_resolution;
    for (const char* rung : {"1080p", "720p", "480p", "360p"}) default_resolution.append(rung);
    // Rates pair with rungs by position, from 5000000 for 1080p down to 400000 for 360p.
    py::list default_bitrate;
    for (int rate : {5000000, 2500000, 1000000, 400000}) default_bitrate.append(rate);

    m.def("hls_encoder", &hls_encoder, "Transcode video to HLS with dynamic ABR", py::arg("input"),
          py::arg("output"), py::arg("resolution") = default_resolution,
          py::arg("bitrate") = default_bitrate, py::arg("key") = "enc.keyinfo");
}
