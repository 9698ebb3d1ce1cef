#pragma once
// The entry points of a colorimeter's vendor library, as the instrument binding calls them and
// the simulated instrument (kexcolorimeter.so) exports them. Every result code is 0 for success.
#include <cstdint>

extern "C" {
using KEXI1GetDeviceInfo = const char* (*)(const char* key);
using KEXI1IsConnected = int32_t (*)();
using KEXI1KeyPressed = int32_t (*)();
using KEXI1GetNumberOfAvailableSamples = int32_t (*)();
using KEXI1Calibrate = int32_t (*)();
using KEXI1TriggerMeasurement = int32_t (*)();
using KEXI1GetSpectrum = int32_t (*)(float spectrum[36], int32_t sample);
using KEXI1GetTriStimulus = int32_t (*)(float xyz[3], int32_t sample);
using KEXI1GetDensity = int32_t (*)(float* density, int32_t sample);
using KEXI1GetDensities = int32_t (*)(float densities[4], int32_t* automatic, int32_t sample);
using KEXI1SetSubstrate = int32_t (*)();
using KEXI1SetOption = int32_t (*)(const char* key, const char* value);
using KEXI1GetOption = const char* (*)(const char* key);
}

// The names the binding resolves, in the order of the vendor's documentation.
inline constexpr const char* kI1EntryPoints[] = {
    "I1_GetDeviceInfo",
    "I1_IsConnected",
    "I1_I1_KeyPressed",
    "I1_GetNumberOfAvailableSamples",
    "I1_Calibrate",
    "I1_TriggerMeasurement",
    "I1_GetSpectrum",
    "I1_GetTriStimulus",
    "I1_GetDensity",
    "I1_GetDensities",
    "I1_SetSubstrate",
    "I1_SetOption",
    "I1_GetOption",
};
