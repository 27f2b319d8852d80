"""Reads a MIDI file with mido, a parser of its own, and prints what the
phrase sequencer's tests compare: the file's type and division, each track's
name, and its channel messages with their absolute ticks."""
import sys

import mido


def main():
    # clip=False (the default): every data byte must be a valid one.
    midi = mido.MidiFile(sys.argv[1])
    print("type", midi.type, "ticks", midi.ticks_per_beat, "tracks", len(midi.tracks))
    for track in midi.tracks:
        now = 0
        for msg in track:
            now += msg.time
            if msg.type == "track_name":
                print("track", msg.name)
            elif msg.type == "copyright":
                print("notice")
            elif msg.type == "set_tempo":
                print("tempo", round(mido.tempo2bpm(msg.tempo), 3))
            elif msg.type == "note_on" and msg.velocity > 0:
                print(now, "on", msg.note, msg.velocity)
            elif msg.type in ("note_off", "note_on"):
                print(now, "off", msg.note)
            elif msg.type == "control_change":
                print(now, "cc", msg.control, msg.value)
            elif msg.type == "pitchwheel":
                print(now, "bend", msg.pitch)


main()
