/*
 * Turns two, four or five engine channels into a five-channel reverb: the inputs are spread into
 * five feeds, a reflections unit and a tail of five allpass chains work on them in scratch
 * buffers, then balance, high cut, output width and dry/wet follow. render maps engine order to
 * internal order and puts silence or a throw-away buffer in place of absent channels, so the
 * stages after it see five channels in every case. prepare must size the buffers first. The tail's
 * loop exists twice, for AVX2 and for other targets, with the same formulas, so a change to one
 * belongs in the other too.
 */
#include "reverb/SurroundReverb.h"

#include "K7Dsp/FloatQuad.h"
#include "K7Engine/EngineParameterTypes.h"
#include "reverb/ReverbParameterTypes.h"

#include <algorithm>
#include <cstring>

namespace {

using k7types::bipolarPercent;
using k7types::percent;

// A row's position is the index that apply switches on. The 0.5 default of Input Width is its
// neutral point: apply turns it into own 1, ring 0 and sum 0, so no neighbour is mixed in.
constexpr ParameterDescriptor kSurroundReverbParameters[] = {
    {0, "PreDelay", 0, 0.0f, "Pre-Delay", &surroundReverbPreDelayType, nullptr, 0},
    {1, "ERGain", 0, 0.5f, "ER/Tail Mix", &percent, nullptr, 0},
    {2, "RoomSize", 0, 1.0f, "Room Size", &percent, nullptr, 0},
    {3, "RTimeMain", 0, 0.5f, "Rev Time", &surroundReverbTimeType, nullptr, 0},
    {4, "RTimeHigh", 0, 0.5f, "Rev Time High", &bipolarPercent, nullptr, 0},
    {5, "RTFreqHigh", 0, 0.5f, "Rev Freq High", &surroundReverbHighBandType, nullptr, 0},
    {6, "HighCut", 0, 0.75f, "High Cut", &reverbHighCutType, nullptr, 0},
    {7, "Mix", 0, 0.5f, "Mix", &percent, nullptr, 0},
    {8, "InWidth", 0, 0.5f, "Input Width", &bipolarPercent, nullptr, 0},
    {9, "ERType", 0, 0.0f, "ER Type", &surroundReverbRoomType, nullptr, 0},
    {10, "ERSpread", 0, 1.0f, "ER Length", &percent, nullptr, 0},
    {11, "ReverbDelay", 0, 0.0f, "Reverb Delay", &surroundReverbDelayType, nullptr, 0},
    {12, "Density", 0, 1.0f, "Density", &percent, nullptr, 0},
    {13, "Ambience", 0, 0.0f, "Ambience", &percent, nullptr, 0},
    {14, "RTimeLow", 0, 0.5f, "Rev Time Low", &bipolarPercent, nullptr, 0},
    {15, "RTFreqLow", 0, 0.5f, "Rev Freq Low", &surroundReverbLowBandType, nullptr, 0},
    {16, "OutWidth", 0, 0.5f, "Output Width", &bipolarPercent, nullptr, 0},
};
// Compares the number of rows with the enum and nothing else; the order of the rows has to be kept
// by hand.
static_assert(sizeof(kSurroundReverbParameters) / sizeof(kSurroundReverbParameters[0])
                  == SurroundReverb::ParameterCount,
              "one row per parameter");

// Tail stage delays in samples at 48 kHz and room size 100 %, for the
// chains of L, R, C, Ls, Rs.
const int32_t kSurroundTailDelays[5][6] = {
    {479, 719, 1061, 1567, 2309, 3407},
    {503, 761, 1123, 1657, 2447, 3607},
    {659, 971, 1433, 2113, 3119, 4603},
    {739, 1093, 1613, 2381, 3511, 5179},
    {751, 1103, 1627, 2399, 3541, 5227},
};

// The room types' reflections: per type the lines of L, R, C, Ls and Rs,
// eight (milliseconds, gain) each. Booth and Opera are the reference
// rows; the other types keep their stereo counterparts' left and right
// images (some times exactly) and place the centre between them and the
// rear lines a little later and softer, within 7.833 ... 109.771 ms and
// gains -0.753963 ... 1.387901. Stage is a scoring stage an eighth larger,
// Small Church a church at four fifths of the size.
const ReverbReflections<5>::Room kSurroundRooms[kReverbRoomTypes] = {
    // Booth
    {
        {{8.271f, 0.9392786f}, {11.667f, 0.51379454f}, {12.104f, 0.42834356f}, {14.188f, 0.27213824f}, {16.604f, 0.2733938f}, {22.958f, 0.25780445f}, {24.542f, -0.31753454f}, {29.354f, -0.2097882f}},
        {{7.833f, 0.34577385f}, {10.333f, 0.42588323f}, {10.604f, 0.45686594f}, {12.792f, 0.366683f}, {13.875f, 0.28759694f}, {17.479f, 0.18083763f}, {20.604f, 0.33867592f}, {34.708f, -0.2628993f}},
        {{9.458f, 0.46819583f}, {11.771f, 0.47090232f}, {12.917f, 0.26694864f}, {13.813f, 0.30113998f}, {14.604f, 0.25967088f}, {17.458f, 0.19095048f}, {24.771f, -0.23519161f}, {30.542f, 0.15202656f}},
        {{8.452f, 0.9277449f}, {10.5f, 0.62434274f}, {12.375f, -0.36510992f}, {12.583f, 0.49650604f}, {15.542f, 0.41154584f}, {20.313f, 0.23169708f}, {23.438f, -0.19094928f}, {32.167f, -0.19880062f}},
        {{8.333f, 0.31183097f}, {9.875f, 0.9963819f}, {10.417f, -0.38363945f}, {12.313f, 0.47252104f}, {12.646f, 0.26449868f}, {13.5f, 0.26879066f}, {19.792f, 0.21848506f}, {32.354f, 0.21326232f}},
    },
    // Club
    {
        {{15.124f, 0.261671f}, {16.915f, 0.2136746f}, {17.86f, 0.5588034f}, {18.838f, 0.2966586f}, {22.948f, 0.4085582f}, {23.785f, -0.283958f}, {27.97f, 0.2942758f}, {36.111f, 0.4347644f}},
        {{15.592f, 0.3790998f}, {17.042f, 0.238372f}, {18.285f, 0.4658604f}, {18.75f, -0.4568306f}, {19.232f, 0.4352658f}, {23.0f, 0.475617f}, {29.038f, 0.4696324f}, {32.0f, 0.3004398f}},
        {{15.865f, 0.208947f}, {17.518f, -0.016107f}, {18.634f, 0.3341295f}, {19.37f, 0.491406f}, {21.712f, 0.27516f}, {24.06f, -0.495375f}, {29.274f, 0.2491005f}, {34.937f, 0.087603f}},
        {{16.48f, 0.2775802f}, {18.361f, 0.4338995f}, {19.353f, 0.4394287f}, {20.38f, 0.4021477f}, {24.695f, -0.4220718f}, {25.574f, 0.4304145f}, {29.969f, 0.220235f}, {38.517f, 0.3502553f}},
        {{17.083f, -0.4016845f}, {18.635f, 0.2718853f}, {19.965f, -0.2623525f}, {20.462f, -0.3774723f}, {20.978f, 0.2740867f}, {25.01f, 0.5162857f}, {31.471f, -0.1974167f}, {34.64f, 0.2417612f}},
    },
    // Room
    {
        {{11.594f, 0.6712541f}, {12.893f, -0.3253746f}, {14.049f, 0.3862648f}, {20.644f, 0.3118055f}, {21.413f, 0.3071751f}, {25.397f, -0.2522806f}, {30.105f, 0.3121661f}, {41.52f, -0.2482427f}},
        {{12.373f, 0.6552185f}, {13.646f, 0.214233f}, {14.876f, 0.1602787f}, {19.75f, 0.481815f}, {20.936f, -0.4654639f}, {27.667f, 0.3008704f}, {35.181f, 0.1846606f}, {40.208f, 0.2357104f}},
        {{12.423f, 0.4325454f}, {13.735f, -0.351918f}, {14.952f, 0.1782207f}, {20.801f, -0.1108758f}, {21.798f, -0.0516159f}, {27.263f, -0.3607506f}, {33.496f, 0.1620087f}, {41.881f, -0.3156216f}},
        {{12.774f, 0.2177759f}, {14.138f, 0.1706103f}, {15.351f, 0.2779781f}, {22.276f, -0.4300482f}, {23.084f, 0.4451552f}, {27.267f, 0.1480836f}, {32.21f, 0.1979327f}, {44.196f, 0.6053649f}},
        {{13.639f, 0.2293546f}, {15.001f, 0.2884143f}, {16.317f, -0.2330853f}, {21.532f, -0.2838031f}, {22.802f, 0.2880812f}, {30.004f, 0.356875f}, {38.044f, 0.3006178f}, {43.423f, 0.6201804f}},
    },
    // Small Chamber
    {
        {{22.063f, -0.231437f}, {30.354f, -0.6636475f}, {30.417f, -0.3047426f}, {32.813f, -0.2269548f}, {39.563f, 0.2523082f}, {43.646f, 0.2896896f}, {43.729f, 0.2228093f}, {44.625f, 0.2057966f}},
        {{26.125f, 0.3770712f}, {28.792f, 0.4868419f}, {29.375f, -0.4063824f}, {30.938f, 0.2564095f}, {32.083f, 0.2623822f}, {39.563f, 0.3043949f}, {42.75f, 0.383651f}, {42.813f, 0.3966782f}},
        {{24.776f, 0.0474894f}, {30.364f, -0.7503192f}, {30.694f, -0.2318886f}, {32.713f, -0.3152376f}, {36.739f, 0.1678338f}, {42.637f, -0.0095904f}, {44.304f, 0.1977588f}, {44.793f, -0.124488f}},
        {{23.766f, 0.3664962f}, {32.472f, 0.3544602f}, {32.538f, 0.2812344f}, {35.054f, 0.2424183f}, {42.141f, 0.2369001f}, {46.428f, -0.375462f}, {46.515f, 0.4497996f}, {47.456f, 0.348381f}},
        {{28.354f, -0.1901382f}, {31.207f, 0.2058564f}, {31.831f, 0.267648f}, {33.504f, -0.2331108f}, {34.729f, -0.2096865f}, {42.732f, -0.2815557f}, {46.142f, 0.6131526f}, {46.21f, -0.2138277f}},
    },
    // Medium Chamber
    {
        {{19.844f, 0.4824314f}, {20.273f, -0.4384646f}, {23.115f, 0.5080829f}, {24.441f, -0.6139234f}, {24.999f, -0.3403577f}, {29.626f, 0.277932f}, {39.216f, 0.2792126f}, {41.893f, -0.3176429f}},
        {{19.548f, -0.6265255f}, {19.479f, 0.4101415f}, {24.43f, -0.251149f}, {26.0f, -0.2335788f}, {26.534f, -0.3118414f}, {30.396f, 0.3122002f}, {35.813f, -0.2552338f}, {42.75f, -0.2018057f}},
        {{20.29f, -0.0469872f}, {20.474f, -0.5534388f}, {24.448f, 0.0837828f}, {25.925f, -0.2480508f}, {26.482f, -0.2126736f}, {30.811f, -0.0223488f}, {38.465f, 0.0078192f}, {43.368f, -0.075546f}},
        {{21.436f, -0.1864509f}, {21.887f, -0.2358138f}, {24.871f, 0.2884458f}, {26.263f, -0.2881143f}, {26.849f, -0.2158065f}, {31.707f, -0.2320398f}, {41.777f, 0.3789351f}, {44.588f, -0.5788551f}},
        {{21.243f, 0.2934744f}, {21.316f, 0.2579682f}, {26.54f, 0.256785f}, {28.22f, 0.3144609f}, {28.791f, -0.5672118f}, {32.924f, 0.4694244f}, {38.72f, 0.4051032f}, {46.142f, 0.4457247f}},
    },
    // Large Chamber
    {
        {{20.973f, -0.49197f}, {21.559f, -0.753963f}, {26.842f, 0.2614769f}, {33.695f, -0.3980472f}, {38.411f, 0.5928425f}, {40.954f, 0.3898831f}, {40.857f, 0.6279718f}, {42.827f, 0.3269165f}},
        {{19.485f, -0.5277617f}, {19.625f, 0.37191f}, {25.124f, -0.3333749f}, {25.083f, 0.3154514f}, {31.984f, -0.3295606f}, {31.896f, 0.3613558f}, {32.572f, -0.3310841f}, {43.792f, 0.5545502f}},
        {{20.834f, -0.3325212f}, {21.204f, -0.753963f}, {26.703f, -0.023445f}, {30.177f, -0.4653252f}, {36.101f, 0.0858528f}, {37.354f, 0.0186048f}, {37.649f, 0.0968112f}, {44.376f, -0.1484568f}},
        {{22.622f, 0.5123562f}, {23.237f, -0.3058929f}, {28.784f, 0.3338613f}, {35.98f, -0.3044853f}, {40.932f, 0.2914497f}, {43.5f, -0.3080094f}, {43.602f, 0.3436125f}, {45.568f, -0.4876059f}},
        {{21.249f, -0.3020424f}, {21.399f, 0.5801913f}, {27.239f, 0.3602181f}, {27.283f, -0.5477349f}, {34.529f, -0.367761f}, {34.623f, 0.2415819f}, {35.252f, 0.8521488f}, {47.257f, -0.4545375f}},
    },
    // Small Studio
    {
        {{12.005f, 0.3322102f}, {17.579f, 0.639779f}, {18.907f, -0.4580772f}, {19.023f, -0.4430352f}, {25.414f, 0.4359475f}, {27.073f, -0.4134646f}, {27.703f, -0.3943985f}, {36.442f, 0.3353014f}},
        {{13.845f, 0.5277617f}, {15.438f, 0.5277617f}, {15.845f, -0.4628465f}, {17.708f, -0.5127859f}, {18.349f, -0.367229f}, {30.458f, 0.4031201f}, {42.778f, 0.4226057f}, {53.563f, 0.4139393f}},
        {{13.383f, 0.2804256f}, {17.039f, 0.0730548f}, {17.924f, -0.3003012f}, {18.933f, 0.0454896f}, {22.519f, 0.0224082f}, {29.541f, -0.5325552f}, {36.145f, 0.009198f}, {46.103f, -0.0512856f}},
        {{13.205f, 0.3824439f}, {19.058f, 0.3904509f}, {20.452f, 0.3724479f}, {20.574f, -0.3392877f}, {27.285f, -0.4737696f}, {29.027f, -0.4276299f}, {29.688f, 0.4876059f}, {38.864f, 0.4876059f}},
        {{15.214f, -0.3097893f}, {16.919f, -0.3643899f}, {17.354f, -0.3820053f}, {19.348f, -0.4027776f}, {20.033f, -0.409326f}, {32.99f, -0.4232235f}, {46.172f, -0.5911002f}, {57.712f, 0.3069333f}},
    },
    // Large Studio
    {
        {{24.214f, 0.1226728f}, {32.607f, 1.152728f}, {32.977f, -0.2476042f}, {32.423f, 0.1143514f}, {34.161f, 0.1343522f}, {34.861f, 0.091885f}, {34.352f, -0.155687f}, {35.116f, 0.178135f}},
        {{24.809f, 0.3363198f}, {24.646f, -0.2059466f}, {35.076f, 0.2066596f}, {34.833f, -0.1486812f}, {35.519f, 0.1431382f}, {37.604f, 0.1290484f}, {40.884f, 1.387901f}, {40.875f, 0.1495368f}},
        {{25.202f, 0.1496715f}, {29.399f, 0.886092f}, {34.501f, -0.0133515f}, {34.907f, 0.171543f}, {35.737f, 0.090486f}, {37.157f, -0.024237f}, {38.57f, 0.3614025f}, {38.955f, 0.018651f}},
        {{26.025f, 0.138159f}, {34.644f, 1.167815f}, {34.837f, 0.1192295f}, {35.226f, 0.1322473f}, {36.469f, -0.1373685f}, {36.67f, 0.1909355f}, {37.204f, -0.1902767f}, {37.472f, 0.3107302f}},
        {{26.771f, -0.1645812f}, {26.946f, -0.1438412f}, {37.671f, 0.08489375f}, {37.931f, -0.1241297f}, {38.405f, 0.1056508f}, {40.636f, -0.2287648f}, {44.136f, -0.753963f}, {44.146f, 0.113339f}},
    },
    // Scoring Stage
    {
        {{23.688f, 0.3989267f}, {25.667f, 0.3761843f}, {27.042f, 0.6425427f}, {27.5f, 0.4533171f}, {34.479f, -0.5437568f}, {37.729f, -0.4003104f}, {40.063f, -0.3438739f}, {42.354f, -0.3701638f}},
        {{23.251f, 0.4882933f}, {24.375f, 0.4440141f}, {28.701f, -0.4593862f}, {32.896f, -0.3395462f}, {35.792f, -0.4757798f}, {39.208f, -0.2525805f}, {41.41f, -0.2759853f}, {43.938f, -0.2700237f}},
        {{24.139f, 0.2893109f}, {25.721f, -0.0442368f}, {28.629f, 0.05972496f}, {31.002f, 0.5170848f}, {36.038f, -0.3324576f}, {39.438f, -0.0963456f}, {41.751f, -0.202128f}, {44.209f, -0.0653088f}},
        {{25.472f, -0.2494784f}, {27.55f, -0.2549864f}, {28.994f, -0.2333624f}, {29.475f, -0.4395792f}, {36.803f, -0.3137112f}, {40.215f, -0.4244329f}, {42.666f, 0.4102304f}, {45.072f, 0.4511406f}},
        {{25.279f, 0.3419992f}, {26.481f, -0.3177096f}, {31.11f, -0.369852f}, {35.599f, 0.502384f}, {38.697f, 0.4188256f}, {42.353f, 0.5936536f}, {44.709f, -0.3475616f}, {47.414f, 0.3685736f}},
    },
    // Philharmonic
    {
        {{17.033f, 0.2977028f}, {21.123f, 0.3672088f}, {30.485f, 0.3189916f}, {31.746f, 0.592664f}, {32.317f, 0.431802f}, {37.5f, 0.38617f}, {42.519f, 0.2378384f}, {46.434f, 0.2149212f}},
        {{19.127f, -0.4805988f}, {23.875f, -0.753963f}, {33.751f, -0.4363008f}, {36.521f, 0.2174144f}, {37.896f, 0.2560268f}, {41.813f, -0.287592f}, {42.841f, 0.2746476f}, {47.125f, -0.2677844f}},
        {{18.642f, -0.05964f}, {23.149f, 0.774168f}, {32.96f, -0.038253f}, {35.016f, 0.244728f}, {36.009f, 0.224292f}, {40.65f, 0.43941f}, {43.734f, 0.167115f}, {47.915f, 0.314808f}},
        {{18.485f, -0.2474095f}, {22.779f, 0.2537505f}, {32.609f, -0.26571f}, {33.933f, 0.2365465f}, {34.533f, 0.200872f}, {39.975f, -0.403104f}, {45.245f, -0.753963f}, {49.356f, -0.4440315f}},
        {{20.866f, -0.1985685f}, {25.946f, 0.219742f}, {36.514f, 0.3567875f}, {39.477f, -0.3989475f}, {40.949f, 0.54757f}, {45.14f, 0.2947205f}, {46.24f, -0.339269f}, {50.824f, 0.2750515f}},
    },
    // Concert Hall
    {
        {{29.833f, 0.6291797f}, {33.479f, 0.346564f}, {33.813f, 0.5919464f}, {37.375f, 0.3591588f}, {41.104f, 0.196236f}, {47.5f, -0.129352f}, {49.896f, 0.128754f}, {56.708f, 0.2400372f}},
        {{28.396f, 0.2254147f}, {31.042f, 0.5988004f}, {32.625f, 0.7324672f}, {33.104f, -0.453192f}, {36.083f, 0.2953108f}, {38.667f, 0.2929464f}, {49.896f, 0.1806236f}, {56.688f, 0.1973676f}},
        {{29.897f, 0.2786721f}, {33.106f, -0.164502f}, {34.083f, 0.431874f}, {36.144f, 0.529794f}, {39.565f, 0.160287f}, {44.145f, -0.275412f}, {51.094f, 0.100884f}, {58.032f, 0.027828f}},
        {{31.925f, 0.1823505f}, {35.753f, 0.1668805f}, {36.104f, 0.270657f}, {39.844f, 0.2728415f}, {43.759f, -0.41871f}, {50.475f, 0.676736f}, {52.991f, 0.5532395f}, {60.143f, 0.2082636f}},
        {{30.784f, -0.2217735f}, {33.615f, 0.1189575f}, {35.309f, -0.11951f}, {35.821f, -0.181305f}, {39.009f, 0.3318315f}, {41.774f, 0.546907f}, {53.789f, -0.320195f}, {61.056f, 0.5813074f}},
    },
    // Large Church
    {
        {{27.042f, 0.09603917f}, {30.521f, 0.6160968f}, {40.667f, 0.510466f}, {43.021f, 0.2567227f}, {46.375f, -0.1220288f}, {50.896f, 0.4206917f}, {52.896f, 0.2627049f}, {57.271f, 0.144362f}},
        {{29.585f, 0.09288909f}, {32.604f, 0.1776056f}, {29.669f, 0.5720899f}, {42.688f, 0.2048612f}, {44.609f, -0.1254438f}, {50.896f, 0.4602179f}, {53.361f, 0.1929556f}, {57.313f, -0.2093949f}},
        {{29.08f, 0.06160704f}, {32.394f, 0.2859725f}, {36.071f, 0.3530074f}, {43.912f, 0.03382272f}, {46.602f, -0.0806976f}, {52.114f, -0.02577792f}, {54.391f, 0.148585f}, {58.638f, 0.230711f}},
        {{28.994f, -0.1934627f}, {32.647f, 0.1782742f}, {43.3f, 0.4252013f}, {45.772f, -0.1158992f}, {49.294f, 0.1892739f}, {54.041f, 0.5285613f}, {56.141f, 0.1640922f}, {60.735f, 0.08582144f}},
        {{32.056f, -0.1333779f}, {32.146f, 0.2427165f}, {35.286f, 0.3886826f}, {46.076f, 0.112744f}, {48.132f, 0.2371894f}, {54.859f, 0.4716262f}, {57.496f, -0.5692198f}, {61.725f, 0.08873184f}},
    },
    // Opera
    {
        {{20.104f, 0.20484866f}, {31.125f, 0.29440513f}, {43.958f, 0.42702335f}, {45.917f, 0.2950848f}, {61.646f, -0.23385602f}, {82.125f, 0.5928538f}, {91.583f, 0.31292927f}, {109.667f, -0.3037018f}},
        {{20.104f, -0.36850175f}, {32.979f, 0.32956418f}, {43.063f, 0.33724803f}, {44.729f, -0.52353793f}, {60.042f, 0.29137537f}, {61.667f, -0.29678977f}, {82.188f, 0.69975936f}, {109.583f, -0.48078722f}},
        {{20.083f, -0.179712f}, {27.438f, 0.174616f}, {42.917f, -0.22008f}, {45.313f, -0.230456f}, {61.188f, -0.325152f}, {82.104f, 0.459816f}, {91.583f, 0.299288f}, {109.771f, -0.294496f}},
        {{20.583f, 0.37807417f}, {32.229f, 0.31015295f}, {44.583f, 0.333108f}, {46.646f, -0.46193257f}, {60.625f, -0.2695097f}, {82.646f, 0.5835478f}, {92.104f, 0.36692497f}, {104.938f, -0.56309617f}},
        {{20.5f, 0.71958166f}, {33.979f, -0.30239642f}, {43.313f, 0.31194505f}, {46.438f, -0.46460018f}, {60.354f, 0.4629996f}, {82.729f, 0.5611536f}, {91.917f, -0.3986352f}, {108.104f, -0.71298796f}},
    },
    // Stage
    {
        {{26.133f, 0.3989267f}, {28.603f, 0.3761843f}, {30.438f, 0.6425427f}, {30.338f, 0.4533171f}, {38.423f, -0.5437568f}, {42.468f, -0.4003104f}, {44.198f, -0.3438739f}, {47.199f, -0.3701638f}},
        {{26.041f, 0.4882933f}, {27.3f, 0.4440141f}, {32.145f, -0.4593862f}, {36.844f, -0.3395462f}, {40.087f, -0.4757798f}, {43.913f, -0.2525805f}, {46.379f, -0.2759853f}, {49.211f, -0.2700237f}},
        {{26.809f, 0.2893109f}, {28.711f, -0.0442368f}, {32.117f, 0.05972496f}, {34.463f, 0.5170848f}, {40.24f, -0.3324576f}, {44.254f, -0.0963456f}, {46.394f, -0.202128f}, {49.369f, -0.0653088f}},
        {{28.04f, -0.2494784f}, {30.633f, -0.2549864f}, {32.455f, -0.2333624f}, {32.56f, -0.4395792f}, {40.944f, -0.3137112f}, {45.191f, -0.4244329f}, {47.008f, 0.4102304f}, {50.159f, 0.4511406f}},
        {{28.264f, 0.3419992f}, {29.611f, -0.3177096f}, {34.795f, -0.369852f}, {39.823f, 0.502384f}, {43.293f, 0.4188256f}, {47.387f, 0.5936536f}, {50.026f, -0.3475616f}, {53.056f, 0.3685736f}},
    },
    // Small Church
    {
        {{20.776f, 0.09603917f}, {23.687f, 0.6160968f}, {31.879f, 0.510466f}, {33.053f, 0.2567227f}, {35.992f, -0.1220288f}, {39.897f, 0.4206917f}, {40.64f, 0.2627049f}, {44.448f, 0.144362f}},
        {{23.076f, 0.09288909f}, {25.431f, 0.1776056f}, {23.142f, 0.5720899f}, {33.297f, 0.2048612f}, {34.795f, -0.1254438f}, {39.699f, 0.4602179f}, {41.622f, 0.1929556f}, {44.704f, -0.2093949f}},
        {{22.565f, 0.06160704f}, {25.25f, 0.2859725f}, {28.261f, 0.3530074f}, {34.038f, 0.03382272f}, {36.301f, -0.0806976f}, {40.794f, -0.02577792f}, {42.154f, 0.148585f}, {45.668f, 0.230711f}},
        {{22.415f, -0.1934627f}, {25.471f, 0.1782742f}, {34.073f, 0.4252013f}, {35.306f, -0.1158992f}, {38.392f, 0.1892739f}, {42.492f, 0.5285613f}, {43.272f, 0.1640922f}, {47.27f, 0.08582144f}},
        {{25.091f, -0.1333779f}, {25.162f, 0.2427165f}, {27.611f, 0.3886826f}, {36.028f, 0.112744f}, {37.631f, 0.2371894f}, {42.878f, 0.4716262f}, {44.936f, -0.5692198f}, {48.233f, 0.08873184f}},
    },};

// Each channel's two ring neighbours, in internal order (L, R, C, Ls, Rs).
constexpr int kRingNeighbours[5][2] = {{2, 3}, {2, 4}, {0, 1}, {4, 0}, {3, 1}};

} // namespace

// ---------------------------------------------------------------------------
// Tail

SurroundReverbTail::SurroundReverbTail() : ReverbTailCore<5>(kSurroundTailDelays) {}

// channels holds five pointers in internal order. All five are read and overwritten for every
// sample, so none may be null, even for a stereo stream; render passes its first five scratch
// buffers. A fade found running here is stepped through the whole block, also when it ends
// part-way.
void SurroundReverbTail::process(float* const* channels, int n)
{
    if (m_fade.running())
        run<true>(channels, n);
    else
        run<false>(channels, n);
    endBlock();
}

// A sample goes through these steps: read the rings, mix the feedback from the previous sample's
// chain outputs, add the decay bands, finish the chains, store into the rings, write the output.
// The feedback has to be formed before o is replaced, which puts one sample of delay into the loop
// besides the rings.
template <bool Faded>
void SurroundReverbTail::run(float* const* channels, int n)
{
#if defined(__AVX2__)
    // The five chains as lanes 0 to 4 of one AVX register (5 to 7 stay
    // zero): chain 4 rides along instead of taking a scalar path of its
    // own. Lane c does chain c's operations of ReverbChainView in the
    // scalar order.
    typedef float Lanes __attribute__((vector_size(32)));
    constexpr int Stages = ReverbChainView::Stages;
    // Working copies of the chains' positions and mid values; the ring memory itself is written
    // directly through their pointers. Nothing of the copies reaches m_chains before storeTo at
    // the end.
    ReverbChainView c[5] = {ReverbChainView(m_chains[0]), ReverbChainView(m_chains[1]),
                            ReverbChainView(m_chains[2]), ReverbChainView(m_chains[3]),
                            ReverbChainView(m_chains[4])};
    // Turns the gains from one row per chain into one vector per stage, so that a stage of all
    // five chains takes one operation. This is done once per call, so the gains are fixed for the
    // block.
    Lanes g[Stages], through[Stages];
    for (int j = 0; j < Stages; ++j) {
        g[j] = Lanes{c[0].g[j], c[1].g[j], c[2].g[j], c[3].g[j], c[4].g[j], 0.0f, 0.0f, 0.0f};
        through[j] = Lanes{c[0].through[j], c[1].through[j], c[2].through[j], c[3].through[j],
                           c[4].through[j], 0.0f, 0.0f, 0.0f};
    }
    auto lanes = [](const float* v) { return Lanes{v[0], v[1], v[2], v[3], v[4], 0.0f, 0.0f, 0.0f}; };
    Lanes mid{c[0].mid, c[1].mid, c[2].mid, c[3].mid, c[4].mid, 0.0f, 0.0f, 0.0f};
    Lanes o = lanes(m_outputs);
    // The filter memories have five entries, which lanes fills up with three zeros to a full
    // register.
    Lanes loX = lanes(m_low.x1), loY = lanes(m_low.y1), hiX = lanes(m_high.x1), hiY = lanes(m_high.y1);
    // Taken for its coefficients alone. The filter memories live in the vectors above, and for
    // that reason this branch writes them back itself and does not call storeBandQuad.
    const ReverbBandQuad bands = bandQuad();
    const float la1 = bands.la1, lb0 = bands.lb0, ha1 = bands.ha1, hb0 = bands.hb0;
    const float low = bands.low, high = bands.high, direct = bands.direct;
    const float a = m_ambienceDirect, b = m_ambienceDelayed;
    float* const ch[5] = {channels[0], channels[1], channels[2], channels[3], channels[4]};
    for (int i = 0; i < n;) {
        // A run of samples in which no ring wraps (ReverbChainView::beginRun).
        const int span = std::min({n - i, c[0].beginRun(), c[1].beginRun(), c[2].beginRun(),
                                   c[3].beginRun(), c[4].beginRun()});
        // The write positions move at the end of a run, so these pointers are formed anew for each
        // one. Within a run they stay fixed and back is subtracted from them.
        const float* reads[Stages][5];
        float* writes[5];
        for (int k = 0; k < 5; ++k) {
            writes[k] = c[k].rings + c[k].write;
            for (int j = 0; j < Stages; ++j)
                reads[j][k] = writes[k] + c[k].ahead[j];
        }
        // Later samples lie at lower ring addresses: back grows by Stages slots per sample while i
        // grows by one.
        for (int back = 0, stop = span * Stages; back < stop; back += Stages, ++i) {
            // Stepped once per sample and shared by all lanes; stepping it per chain would make
            // the fade five times as fast.
            const float fade = Faded ? m_fade.step() : 1.0f;
            Lanes p[Stages];
            for (int j = 0; j < Stages; ++j) {
                Lanes v{reads[j][0][-back], reads[j][1][-back], reads[j][2][-back], reads[j][3][-back],
                        reads[j][4][-back], 0.0f, 0.0f, 0.0f};
                // What the rings give is faded here and what enters the chains is faded at u, so
                // that at fade 0 neither the old contents nor new input sounds while a delay is
                // switched.
                if (Faded)
                    v *= fade;
                // Stage j needs the result of stage j - 1, so the stages have to run in rising
                // order; stage 0 takes its ring value plain. A ring value of 0.5 with a gain of
                // 0.6 and a previous p of 0.5 gives 0.2.
                p[j] = j == 0 ? v : v - g[j] * p[j - 1];
            }
            // The decay bands (ReverbBandQuad::step on five lanes).
            const Lanes s{o[0] - o[1], o[2] - o[3], -o[2] - o[3], o[0] + o[1], -o[0] - o[1], 0.0f, 0.0f, 0.0f};
            const Lanes x{ch[0][i], ch[1][i], ch[2][i], ch[3][i], ch[4][i], 0.0f, 0.0f, 0.0f};
            // Both filters are split into the part from earlier samples, computed here, and the
            // part from s. In full the low band is lb0 (s + x1) + la1 y1 and the high band hb0 (s
            // - x1) + ha1 y1.
            const Lanes lowRest = lb0 * loX + la1 * loY;
            const Lanes highRest = ha1 * hiY - hb0 * hiX;
            // low and high weight the earlier parts only; the present s comes in below through
            // direct.
            const Lanes feed = (x + kReverbChainGuard) + (low * lowRest + high * highRest);
            // The memories may be renewed only now, after lowRest and highRest have used the old
            // ones.
            loX = s;
            loY = lb0 * s + lowRest;
            hiX = s;
            hiY = hb0 * s + highRest;
            // The guard is taken off before the fade and put back after it, so it keeps its full
            // size: at fade 0, u is the guard and nothing else.
            const Lanes u = Faded ? (feed - kReverbChainGuard + direct * s) * fade + kReverbChainGuard
                                  : feed + direct * s;
            Lanes w[Stages];
            // y holds the new chain outputs and w the values that go back into the rings.
            const Lanes y = reverbChainFinish(u, p, g, through, w, mid);
            K7FloatQuad w4[Stages];
            for (int j = 0; j < Stages; ++j)
                w4[j] = K7FloatQuad{w[j][0], w[j][1], w[j][2], w[j][3]};
            // The helper stores four chains at a time. Chain 4 is left over and goes into its own
            // ring below, with stage j at j slots above the sample's write position.
            float* const at[4] = {writes[0] - back, writes[1] - back, writes[2] - back, writes[3] - back};
            reverbStoreChainWrites(at, w4);
            for (int j = 0; j < Stages; ++j)
                writes[4][j - back] = w[j][4];
            // Mixes mid with o from before this sample's update, the same outputs that made the
            // feedback. The feeds in ch can be overwritten here because x has already taken them.
            const Lanes out = a * mid + b * o;
            for (int k = 0; k < 5; ++k)
                ch[k][i] = out[k];
            o = y;
        }
        for (ReverbChainView& v : c) {
            // Moves the position down by the slots the run used and wraps it once. A position of
            // 50 in a ring ending at 6000 goes to -10 after 60 slots and so to 5990.
            v.write -= span * Stages;
            v.write += v.write < 0 ? v.end : 0;
        }
    }
    // Puts the state back for the next block; lanes 5 to 7 belong to no chain and are dropped.
    for (int k = 0; k < 5; ++k) {
        c[k].mid = mid[k];
        c[k].storeTo(m_chains[k]);
        m_outputs[k] = o[k];
        m_low.x1[k] = loX[k];
        m_low.y1[k] = loY[k];
        m_high.x1[k] = hiX[k];
        m_high.y1[k] = hiY[k];
    }
#else
    // Chains 0 to 3 side by side in quads (ReverbChainQuad), chain 4 beside
    // them on its own, in runs of samples in which no ring wraps.
    ReverbChainQuad chains(m_chains);
    // Works without back and without an endRun in this loop, unlike the quad, so its position has
    // to move within its own calls, once per sample.
    ReverbChainView c4(m_chains[4]);
    ReverbBandQuad bands = bandQuad();
    K7FloatQuad o = k7LoadFloatQuad(m_outputs);
    float o4 = m_outputs[4];
    // Copies from which chain 4's filter memory is picked; the other four lanes are worked on
    // inside bands.
    ReverbFilterBank<5> lo = m_low;
    ReverbFilterBank<5> hi = m_high;
    float loX4 = lo.x1[4], loY4 = lo.y1[4], hiX4 = hi.x1[4], hiY4 = hi.y1[4];
    const float la1 = bands.la1, lb0 = bands.lb0, ha1 = bands.ha1, hb0 = bands.hb0;
    const float low = bands.low, high = bands.high, direct = bands.direct;
    const float a = m_ambienceDirect, b = m_ambienceDelayed;
    float* const ch[5] = {channels[0], channels[1], channels[2], channels[3], channels[4]};
    for (int i = 0; i < n;) {
        // Chain 4 limits the run as well. If the quad could go on for 300 samples and chain 4 for
        // 120, the run is 120.
        const int span = std::min({n - i, chains.beginRun(), c4.beginRun()});
        for (int back = 0, stop = span * ReverbChainQuad::Stages; back < stop;
             back += ReverbChainQuad::Stages, ++i) {
            const float fade = Faded ? m_fade.step() : 1.0f;
            K7FloatQuad p[ReverbChainQuad::Stages];
            chains.read<Faded>(p, back, fade);
            float p4[ReverbChainView::Stages];
            c4.read<Faded>(p4, fade);
            // Chains 0 to 3 get their feedback from one another; o4 is not part of it.
            const K7FloatQuad s{o[0] - o[1], o[2] - o[3], -o[2] - o[3], o[0] + o[1]};
            const K7FloatQuad x{ch[0][i], ch[1][i], ch[2][i], ch[3][i]};
            const K7FloatQuad u = bands.step<Faded>(x + kReverbChainGuard, s, fade);
            // Chain 4's decay bands: lane 4 of the same step.
            const float s4 = -o[0] - o[1];
            // These lines must match the arithmetic of bands.step, because chain 4 shares its
            // coefficients and would otherwise decay differently from the other four.
            const float lowRest4 = lb0 * loX4 + la1 * loY4;
            const float highRest4 = ha1 * hiY4 - hb0 * hiX4;
            const float feed4 = (ch[4][i] + kReverbChainGuard) + (low * lowRest4 + high * highRest4);
            // As in the quad step, the fade leaves the guard at its full size.
            const float u4 = Faded ? (feed4 - kReverbChainGuard + direct * s4) * fade + kReverbChainGuard
                                   : feed4 + direct * s4;
            loX4 = s4;
            loY4 = lb0 * s4 + lowRest4;
            hiX4 = s4;
            hiY4 = hb0 * s4 + highRest4;
            const K7FloatQuad q = chains.finish(u, p, back);
            const float q4 = c4.finish(u4, p4);
            // Uses the outputs from before this sample, so o and o4 are replaced only after both
            // output lines.
            const K7FloatQuad out = a * chains.mid + b * o;
            for (int k = 0; k < 4; ++k)
                ch[k][i] = out[k];
            ch[4][i] = a * c4.mid + b * o4;
            o = q;
            o4 = q4;
        }
        chains.endRun(span);
    }
    chains.storeTo(m_chains);
    c4.storeTo(m_chains[4]);
    k7StoreFloatQuad(m_outputs, o);
    m_outputs[4] = o4;
    // bands carries four lanes, so the fifth entry of each filter memory is written back by hand
    // below. A memory left out would make chain 4 jump at the next block.
    storeBandQuad(bands);
    m_low.x1[4] = loX4;
    m_low.y1[4] = loY4;
    m_high.x1[4] = hiX4;
    m_high.y1[4] = hiY4;
#endif
}

// ---------------------------------------------------------------------------
// Module

SurroundReverb::SurroundReverb(qel::INode* parent, qvStreamInfo* streamInfo)
    : AlgorithmicReverb(parent, streamInfo, kSurroundRooms,
                        {surroundReverbHighBandType, surroundReverbLowBandType, surroundReverbRoomType})
{
    initParameters(kSurroundReverbParameters, AutomatableCount, ParameterCount);
    // The qualified name states which prepare runs: during construction a virtual call would not
    // reach an override in a further derived class.
    SurroundReverb::prepare(streamInfo);
}

SurroundReverb::~SurroundReverb() = default;

bool SurroundReverb::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const int block = info ? info->getBlockSize() : 0;
    // Buffers grow but do not shrink, and a null info counts as size 0. m_silence and m_discard
    // are as long as the scratch buffers because render uses them from their start, without the
    // block offset, for up to m_preparedBlock frames.
    if (block > m_preparedBlock) {
        m_preparedBlock = block;
        for (K7FloatBuffer& b : m_scratch)
            b.resize(block, 0);
        m_silence.resize(block, 0);
        m_discard.resize(block, 0);
    }
    prepareUnits();
    return true;
}

void SurroundReverb::apply(int index)
{
    const float v = getParameter(index);
    switch (index) {
    case InputWidth:
        // The X_k always add up to the sum of the inputs: narrow folds the
        // own share into the sum, wide moves it to the neighbours.
        if (v < 0.5f) {
            // At v = 0.25 this gives own 0.5 and sum 0.1: half a channel's input stays in place
            // and five times 0.1 is spread, 1 in total. At v = 0 own is 0 and the five feeds are
            // alike.
            m_own = 2.0f * v;
            m_ring = 0.0f;
            m_sum = 0.2f * (1.0f - 2.0f * v);
        } else {
            // At v = 0.75 this gives own 0.5 and ring 0.25. In kRingNeighbours a channel is
            // neighbour to exactly two others, so 0.5 + 2 x 0.25 is again 1. At v = 0.5 it gives
            // own 1 and ring 0, which joins the narrow half without a jump.
            m_own = 2.0f - 2.0f * v;
            m_ring = (2.0f * v - 1.0f) * 0.5f;
            m_sum = 0.0f;
        }
        break;
    case OutputWidth: {
        const ReverbWidth w = reverbWidthMatrix(v);
        m_outDirect = w.direct;
        m_outCross = w.cross;
        // The two width stages multiply; the level keeps the corners even.
        m_outLevel = 1.4125f - 0.70460004f * v;
        break;
    }
    default: applyShared(index, v); break;
    }
}

// Acts on the one id and reads neither data nor length for it. 'TRCC', which the stereo module
// takes itself, goes on to K7Effect here like any other id.
bool SurroundReverb::setData(int id, const void* data, int length)
{
    if (uint32_t(id) == qvFourCC("K7zz")) {
        tameDecay();
        return true;
    }
    return K7Effect::setData(id, data, length);
}

void SurroundReverb::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    // The engine-order channels the stream has: L, R, Ls, Rs, C.
    const int layout = qelPlugin::channelsOfLayout(f);
    // Other layouts fall to the next size down: 3 channels are handled as 2, and 7 as 5. Entries
    // past count stay null, which render takes as an absent channel.
    const int count = layout >= 5 ? 5 : layout >= 4 ? 4 : 2;
    float* ins[5] = {};
    float* outs[5] = {};
    for (int c = 0; c < count; ++c) {
        ins[c] = in[c];
        outs[c] = out[c];
    }
    // The front pair is required, the other channels are not. This return lies before beginBlock,
    // so such a call leaves the reverb's state and the outputs as they were.
    if (!ins[0] || !ins[1] || !outs[0] || !outs[1])
        return;

    // Saved before f is handed to beginBlock and changed below, as the test at the end asks about
    // the input as it came in.
    const bool inputSilent = (f & qelPlugin::InputSilent) != 0;
    if (beginBlock(f, frames) == K7EffectBlock::Silent)
        return;
    // Stands behind the returns above, so a block that ends there does not get these flags from
    // here.
    if (count == 5)
        f |= qelPlugin::Layout4 | qelPlugin::Layout5;

    // With no prepared size there is no scratch memory, and the loop below would step by 0 and not
    // end. Absent outputs are null and skipped.
    if (m_preparedBlock <= 0) {
        for (float* o : outs) {
            if (o)
                std::memset(o + offset, 0, sizeof(float) * std::size_t(frames));
        }
        return;
    }
    // 1200 frames with 512 prepared run as 512, 512 and 176. State and glides carry on from piece
    // to piece, and the offset is moved along for the engine's buffers.
    for (int done = 0; done < frames; done += m_preparedBlock)
        render(ins, outs, std::min(m_preparedBlock, frames - done), offset + done);

    // Only the front pair decides whether the tail still sounds.
    if (inputSilent && !K7Effect::isSilent(outs, frames, offset, 2))
        tailCountdown = tailLength;
}

namespace {

// dst[i] = g x dst[i] + h x src[i] (or g x dst[i] without src), the gains
// gliding by their increments (advanced before use); g and h end at the
// gains reached.
void surroundBlend(float* dst, const float* src, int n, float& g, float dg, float& h, float dh)
{
    const bool still = dg == 0.0f && dh == 0.0f;
    if (!src) {
        if (still) {
            const float a = g;
            for (int i = 0; i < n; ++i)
                dst[i] *= a;
            return;
        }
        // h is left as it was, since there is no second signal for it to act on.
        for (int i = 0; i < n; ++i) {
            g += dg;
            dst[i] *= g;
        }
        return;
    }
    if (still) {
        // g and h are references to floats and dst points to floats, so the compiler would have to
        // expect each store to change them; the copies spare it that.
        const float a = g, b = h;
        for (int i = 0; i < n; ++i)
            dst[i] = a * dst[i] + b * src[i];
        return;
    }
    for (int i = 0; i < n; ++i) {
        // Adding first makes the last frame use exactly the gains left in g and h. From 0 in steps
        // of 0.25, four frames get 0.25, 0.5, 0.75 and 1.
        g += dg;
        h += dh;
        dst[i] = h * src[i] + g * dst[i];
    }
}

} // namespace

void SurroundReverb::render(float* const* in, float* const* out, int n, int offset)
{
    // Engine order L, R, Ls, Rs, C to internal L, R, C, Ls, Rs.
    static constexpr int kEngineChannel[Channels] = {0, 1, 4, 2, 3};
    const float* x[Channels];
    float* y[Channels];
    // The first five buffers hold the feeds, later the tail and the wet signal; the last five hold
    // the reflections, at k + Channels for channel k.
    float* b[2 * Channels];
    for (int k = 0; k < 2 * Channels; ++k)
        b[k] = m_scratch[k].data;
    for (int k = 0; k < Channels; ++k) {
        // Internal channel 2 is the engine's 4, and 3 and 4 are its 2 and 3. With a stereo stream
        // those three read silence and write to the discard buffer. m_silence is shared by all
        // absent inputs and has to stay zero, so nothing here may write to it.
        const int e = kEngineChannel[k];
        x[k] = in[e] ? in[e] + offset : m_silence.data;
        y[k] = out[e] ? out[e] + offset : m_discard.data;
    }

    // Input spread. The spread channels X_k always add up to the sum S of
    // the inputs, so J = 0.5 S and each feed is
    // 0.5 S + 0.5 (sum S + own in_k + ring (neighbours)).
    // The sum goes into the discard buffer, whose contents nobody reads.
    float* const all = m_discard.data;
    {
        // All five inputs are added without a test, which the silence buffer makes possible.
        const float* x0 = x[0];
        const float* x1 = x[1];
        const float* x2 = x[2];
        const float* x3 = x[3];
        const float* x4 = x[4];
        for (int i = 0; i < n; ++i)
            all[i] = x0[i] + x1[i] + x2[i] + x3[i] + x4[i];
    }
    // With only the first channel at 1 and an input width of 0.75, these are 0.5, 0.25 and 0.125.
    // Its own feed is then 0.75, its two ring neighbours get 0.625 and the remaining two 0.5.
    const float shared = 0.5f + 0.5f * m_sum;
    const float own = 0.5f * m_own;
    const float ring = 0.5f * m_ring;
    for (int k = 0; k < Channels; ++k) {
        // __restrict holds because the scratch buffers are distinct from the inputs, from the
        // silence and from the sum.
        float* __restrict feed = b[k];
        const float* self = x[k];
        // The neighbours come from x and not from b, as b is being filled channel by channel and
        // holds old data for the later ones.
        const float* n1 = x[kRingNeighbours[k][0]];
        const float* n2 = x[kRingNeighbours[k][1]];
        for (int i = 0; i < n; ++i)
            feed[i] = shared * all[i] + own * self[i] + ring * (n1[i] + n2[i]);
    }

    // The order matters: this call leaves the tail's feeds in the first five buffers and the
    // reflections in the last five, and the tail then replaces the feeds with its output. The
    // inputs are read again only for the dry signal.
    m_reflections.process(b, b + Channels, n);
    m_tail.process(b, n);

    // Has to come before the current values and increments of the gains are read below.
    beginRamps();

    // Reflections/tail balance: every channel walks the same glide.
    K7Ramp& early = m_gains[Early];
    K7Ramp& late = m_gains[Late];
    const bool active = m_reflections.active();
    // The tail alone at a gain at rest: the high cut below applies the gain
    // as it reads the feeds, which saves a pass over the five.
    const bool scaleInHighCut = !active && late.increment == 0.0f;
    float ge = early.current, gt = late.current;
    for (int k = 0; k < Channels && !scaleInHighCut; ++k) {
        // Starts again from the block's first gain for each channel. Carrying on from the channel
        // before would let a glide from 0 to 1 reach 5 by the last one.
        ge = early.current;
        gt = late.current;
        // The tail is the signal scaled in place, so its gain goes first and the reflections'
        // second. Without reflections the second gain gets increment 0 and does not move.
        surroundBlend(b[k], active ? b[k + Channels] : nullptr, n, gt, late.increment, ge,
                      active ? early.increment : 0.0f);
    }
    // Stored once, after all channels. If the loop was left out, gt still has its starting value
    // and this changes nothing.
    late.current = gt;
    if (active)
        early.current = ge;
    else
        early.snap();
    const float feedGain = scaleInHighCut ? gt : 1.0f;

    // High cut on all five, in one pass so that the five recursions overlap.
    {
        const float a1 = m_highCutA1, hb0 = m_highCutB0;
        float* const b0 = b[0];
        float* const b1 = b[1];
        float* const b2 = b[2];
        float* const b3 = b[3];
        float* const b4 = b[4];
        // Held in locals because the stores into the buffers could otherwise force the members to
        // be read again for every frame.
        float x0 = m_highCut.x1[0], x1 = m_highCut.x1[1], x2 = m_highCut.x1[2], x3 = m_highCut.x1[3],
              x4 = m_highCut.x1[4];
        float y0 = m_highCut.y1[0], y1 = m_highCut.y1[1], y2 = m_highCut.y1[2], y3 = m_highCut.y1[3],
              y4 = m_highCut.y1[4];
        for (int i = 0; i < n; ++i) {
            // The gain goes on ahead of the filter, so x0 to x4 remember scaled values, just as if
            // the balance loop had run.
            const float v0 = b0[i] * feedGain, v1 = b1[i] * feedGain, v2 = b2[i] * feedGain,
                        v3 = b3[i] * feedGain, v4 = b4[i] * feedGain;
            // A first-order low-pass per channel. With hb0 = 0.25 and a1 = 0.5, a constant 1 from
            // rest gives 0.25, then 0.625, then 0.8125. The x values are renewed only after all
            // five lines have used them.
            y0 = hb0 * (v0 + x0) + a1 * y0;
            y1 = hb0 * (v1 + x1) + a1 * y1;
            y2 = hb0 * (v2 + x2) + a1 * y2;
            y3 = hb0 * (v3 + x3) + a1 * y3;
            y4 = hb0 * (v4 + x4) + a1 * y4;
            x0 = v0, x1 = v1, x2 = v2, x3 = v3, x4 = v4;
            b0[i] = y0, b1[i] = y1, b2[i] = y2, b3[i] = y3, b4[i] = y4;
        }
        const float xs[Channels] = {x0, x1, x2, x3, x4};
        const float ys[Channels] = {y0, y1, y2, y3, y4};
        // All five memories go back, those of absent channels too, since their filters ran on the
        // tail like the rest.
        std::copy(xs, xs + Channels, m_highCut.x1);
        std::copy(ys, ys + Channels, m_highCut.y1);
    }

    // Output width (left/right, then front/rear; level g on the corners;
    // the centre plain) and dry/wet. Wet signals first, into the feeds.
    {
        const float d = m_outDirect, e = m_outCross, g = m_outLevel;
        // The level goes into the second stage only; put into both, it would count twice.
        const float gd = g * d, ge2 = g * e;
        float* __restrict bl = b[L];
        float* __restrict br = b[R];
        float* __restrict bls = b[Ls];
        float* __restrict brs = b[Rs];
        for (int i = 0; i < n; ++i) {
            // The four sums are complete before any buffer is written, as the results go back over
            // their own sources. With d = e = 0.5, g = 1 and a 1 in the first corner alone, both
            // front sums are 0.5, both rear sums 0, and all four corners end at 0.25.
            const float frontL = d * bl[i] + e * br[i];
            const float frontR = e * bl[i] + d * br[i];
            const float rearL = d * bls[i] + e * brs[i];
            const float rearR = e * bls[i] + d * brs[i];
            bl[i] = gd * frontL + ge2 * rearL;
            br[i] = gd * frontR + ge2 * rearR;
            bls[i] = ge2 * frontL + gd * rearL;
            brs[i] = ge2 * frontR + gd * rearR;
        }
    }
    K7Ramp& dry = m_gains[Dry];
    K7Ramp& wet = m_gains[Wet];
    float gd = dry.current, gw = wet.current;
    for (int k = 0; k < Channels; ++k) {
        // As in the balance loop, every channel takes the same glide from the block start, so the
        // mix does not differ between channels.
        gd = dry.current;
        gw = wet.current;
        const float* wetSignal = b[k];
        const float* drySignal = x[k];
        float* target = y[k];
        // At rest the gains need no additions per frame, which leaves a plain loop.
        if (dry.increment == 0.0f && wet.increment == 0.0f) {
            for (int i = 0; i < n; ++i)
                target[i] = gd * drySignal[i] + gw * wetSignal[i];
        } else {
            // The first frame uses the gains at block start.
            for (int i = 0; i < n; ++i) {
                // Reads this channel's dry sample before writing at the same index. The other
                // inputs were used up by the spread above, so an output sharing memory with its
                // own input does no harm. An absent channel writes over the sum in the discard
                // buffer, which is no longer needed.
                target[i] = gd * drySignal[i] + gw * wetSignal[i];
                gd += dry.increment;
                gw += wet.increment;
            }
        }
    }
    // Holds the end of the last channel's glide, the same for all five: after n frames the start
    // plus n increments. The next block begins there without a step.
    dry.current = gd;
    wet.current = gw;
}
