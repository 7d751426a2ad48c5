// How the web view draws, chosen before WebKit starts.
//
// WebKit's DMA-BUF renderer hands every frame from the web process to the window as GPU buffers. With
// no usable GPU those buffers are drawn by Mesa's software rasteriser (llvmpipe) and copied again: a
// long page then takes seconds per frame and the web process holds hundreds of MiB of buffers. On
// such a machine the renderer is turned off (WEBKIT_DISABLE_DMABUF_RENDERER=1), which draws the
// same page into shared memory instead. Whatever the user set for WebKit's renderer wins.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace corvella_desktop::lib {

// Reads one environment variable.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// True when GL would be drawn in software: Mesa is told to (LIBGL_ALWAYS_SOFTWARE true, or
// GALLIUM_DRIVER naming a software driver), or `dri_folder` holds no DRM render node this process
// may open.
bool draws_in_software(const EnvironmentLookup& env, const std::string& dri_folder);

// The variable to set before WebKit starts ("WEBKIT_DISABLE_DMABUF_RENDERER"), or nothing: nothing
// when the user already chose WebKit's renderer or compositing, or when GL is drawn by a GPU.
std::optional<std::string> renderer_switch(const EnvironmentLookup& env, const std::string& dri_folder);

// True when the window's frames are drawn by the processor: GL is drawn in software, or WebKit's
// DMA-BUF renderer or its compositing is off (whoever turned it off). Then every frame of the page's
// endless motion (its large glows above all) costs a tenth of a second or more of the web
// process, and the page keeps that motion still.
bool frames_drawn_by_processor(const EnvironmentLookup& env, const std::string& dri_folder);

// The same for this process, after choose_renderer.
bool frames_drawn_by_processor();

// Applies renderer_switch to this process (and so to the web processes it starts). Called first in
// main, before any thread runs.
void choose_renderer();

}  // namespace corvella_desktop::lib
