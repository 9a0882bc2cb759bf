// The PortAudio functions of the microphone capture, defined here to reach
// libportaudio at the first capture (sdk/base/on_demand.h) rather than at the
// program's start, where it would bring ALSA, JACK and Berkeley DB with it.
// A call to a PortAudio function missing here fails to link: add it below, as
// its header declares it.
#include <portaudio.h>

#include "sdk/base/on_demand.h"

namespace {

constexpr char kPortaudio[] = "libportaudio.so.2";

}  // namespace

VX_ON_DEMAND(kPortaudio, PaError, Pa_CloseStream, (PaStream *stream), (stream))
VX_ON_DEMAND(kPortaudio, PaDeviceIndex, Pa_GetDefaultInputDevice, (), ())
VX_ON_DEMAND(kPortaudio, const PaDeviceInfo*, Pa_GetDeviceInfo, (PaDeviceIndex device), (device))
VX_ON_DEMAND(kPortaudio, const char*, Pa_GetErrorText, (PaError errorCode), (errorCode))
VX_ON_DEMAND(kPortaudio, PaError, Pa_Initialize, (), ())
VX_ON_DEMAND(kPortaudio, PaError, Pa_OpenStream, (PaStream** stream, const PaStreamParameters *inputParameters, const PaStreamParameters *outputParameters, double sampleRate, unsigned long framesPerBuffer, PaStreamFlags streamFlags, PaStreamCallback *streamCallback, void *userData), (stream, inputParameters, outputParameters, sampleRate, framesPerBuffer, streamFlags, streamCallback, userData))
VX_ON_DEMAND(kPortaudio, PaError, Pa_StartStream, (PaStream *stream), (stream))
VX_ON_DEMAND(kPortaudio, PaError, Pa_StopStream, (PaStream *stream), (stream))
VX_ON_DEMAND(kPortaudio, PaError, Pa_Terminate, (), ())
