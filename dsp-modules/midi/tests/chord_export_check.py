"""Reads the chord pattern exports that ChordExportTool writes with mido, an
independent Standard MIDI File parser, and checks their structure and notes."""
import subprocess
import sys
import tempfile

import mido


def notes(track):
    """(absolute tick, type, note, velocity) of every note event."""
    out, now = [], 0
    for msg in track:
        now += msg.time
        if msg.type in ("note_on", "note_off"):
            out.append((now, msg.type, msg.note, msg.velocity))
    return out


def expect(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)


def check_layout(f, bpm):
    expect(f.type == 1, "type 1 file")
    expect(len(f.tracks) == 2, "two tracks")
    expect(f.ticks_per_beat == 480, "480 ticks per quarter")
    expect([t.name for t in f.tracks] == ["Toldrin", "Chord-Sequencer exported MIDI"], "track names")
    meta = [m for m in f.tracks[0] if m.is_meta]
    expect(meta[0].type == "copyright" and meta[0].text, "a notice first")
    tempo = [m for m in meta if m.type == "set_tempo"]
    expect(len(tempo) == 1 and round(mido.tempo2bpm(tempo[0].tempo)) == bpm, "tempo")
    expect(not [m for m in meta if m.type == "time_signature"], "no time signature")
    expect(all(not m.is_meta for m in f.tracks[0] if m.type.startswith("note")), "no notes in the tempo track")


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([tool, folder], check=True)
        # clip=True is not passed: mido must accept every byte as written.
        key8 = mido.MidiFile(folder + "/key8.mid")
        check_layout(key8, 120)
        expect(notes(key8.tracks[1]) == [(0, "note_on", 60, 100), (480, "note_off", 60, 0)], "the bass for a beat")

        strums = mido.MidiFile(folder + "/strums.mid")
        check_layout(strums, 100)
        ons = [n for n in notes(strums.tracks[1]) if n[1] == "note_on"]
        # 0.002 s apart at 100 BPM: 88 frames of 26460 a beat, 1.6 ticks.
        expect([n[2] for n in ons] == [67, 70, 72, 76, 76, 72, 70, 67], "up, then down")
        expect([n[0] for n in ons[:4]] == [0, 2, 3, 5], "upward spacing")
        expect([n[0] - 480 for n in ons[4:]] == [0, 2, 3, 5], "downward spacing")
        expect([n[3] for n in ons] == [100] * 4 + [80] * 4, "step velocities")
        offs = [n for n in notes(strums.tracks[1]) if n[1] == "note_off"]
        expect(len(offs) == 8 and all(n[0] in (240, 720) for n in offs), "every note ends with its step")
    print("ok")


if __name__ == "__main__":
    main()
