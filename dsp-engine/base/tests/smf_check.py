"""Reads the MIDI files that MidiFileTool writes with mido, an independent
Standard MIDI File parser, and checks their structure and events."""
import subprocess
import sys
import tempfile

import mido


def notes(track):
    """(absolute tick, type, note) of every note event."""
    out, now = [], 0
    for msg in track:
        now += msg.time
        if msg.type in ("note_on", "note_off"):
            out.append((now, msg.type, msg.note))
    return out


def expect(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([tool, folder], check=True)
        # clip=True is not passed: mido must accept every byte as written.
        t0 = mido.MidiFile(folder + "/type0.mid")
        expect(t0.type == 0, "type 0 file")
        expect(len(t0.tracks) == 1, "one track")
        expect(t0.ticks_per_beat == 96, "96 ticks per quarter")
        meta = [m for m in t0.tracks[0] if m.is_meta]
        expect(meta[0].type == "copyright" and meta[0].text == "written by the pattern sequencer", "notice first")
        expect(meta[1].type == "track_name" and meta[1].name == "Pattern", "name second")
        tempo = [m for m in meta if m.type == "set_tempo"][0]
        expect(round(mido.tempo2bpm(tempo.tempo)) == 90, "90 bpm")
        sig = [m for m in meta if m.type == "time_signature"][0]
        expect((sig.numerator, sig.denominator) == (3, 4), "3/4")
        prog = [m for m in t0.tracks[0] if m.type == "program_change"][0]
        expect(prog.program == 5, "program 5")
        expect(notes(t0.tracks[0])[:4] == [(0, "note_on", 60), (48, "note_off", 60),
                                           (96, "note_on", 62), (144, "note_off", 62)], "type 0 notes")
        expect(meta[-1].type == "end_of_track", "end of track")

        t1 = mido.MidiFile(folder + "/type1.mid")
        expect(t1.type == 1, "type 1 file")
        expect([t.name for t in t1.tracks] == ["Tempo", "Piano", "Bass"], "track names")
        expect(t1.ticks_per_beat == 480, "480 ticks per quarter")
        expect(len(notes(t1.tracks[1])) == 8, "eight note events")
        bass = notes(t1.tracks[2])
        expect(bass[0] == (960, "note_on", 60) and bass[-1] == (960 + 3 * 480 + 240, "note_off", 65), "bass timing")
        expect(all(m.channel == 1 for m in t1.tracks[2] if not m.is_meta), "bass on channel 2")
        pitch = [m for m in t1.tracks[2] if m.type == "pitchwheel"][0]
        expect(pitch.pitch == 0, "centred pitch bend")
        # 2640 ticks at 120 bpm: 5.5 beats of half a second.
        expect(abs(t1.length - 2.75) < 1e-9, "length 2.75 s")
    print("ok")


main()
