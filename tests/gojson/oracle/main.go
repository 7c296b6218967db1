// Reference decoder and encoder for the JSON tests: for each corpus row it
// decodes the input with Go's encoding/json into one of the record types
// below (the C++ test declares the same records), then encodes the result,
// and writes the error text and the encoding, one JSON line per row.
//
//	oracle <corpus.jsonl> <out.jsonl>
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"os"
	"strconv"
)

type Inner struct {
	N int64  `json:"n"`
	S string `json:"s"`
}

type Outer struct {
	Name  string           `json:"name"`
	Count int64            `json:"count"`
	Ratio float64          `json:"ratio"`
	Ok    bool             `json:"ok"`
	Tags  []string         `json:"tags"`
	Nums  []int32          `json:"nums"`
	In    Inner            `json:"in"`
	Ptr   *Inner           `json:"ptr"`
	M     map[string]int64 `json:"m"`
	Raw   json.RawMessage  `json:"raw"`
	U8    uint8            `json:"u8"`
	U64   uint64           `json:"u64"`
	I8    int8             `json:"i8"`
	F32   float32          `json:"f32"`
	Blob  []byte           `json:"blob"`
	List  []Inner          `json:"list"`
}

type Fold struct {
	Name  string `json:"name"`
	Upper string `json:"NAME"`
	User  string `json:"userId"`
	Kind  string `json:"kind"`
	Size  string `json:"size"`
	Under string `json:"under_score"`
}

type Omit struct {
	A string            `json:"a,omitempty"`
	B int64             `json:"b,omitempty"`
	C *Inner            `json:"c,omitempty"`
	D []string          `json:"d,omitempty"`
	E bool              `json:"e,omitempty"`
	F map[string]string `json:"f,omitempty"`
	G Inner             `json:"g,omitempty"`
	H float64           `json:"h,omitempty"`
}

type Mid struct {
	Leaf Inner            `json:"leaf"`
	Arr  []Inner          `json:"arr"`
	Map  map[string]Inner `json:"map"`
}

type Deep struct {
	Mid Mid `json:"mid"`
}

type Keys struct {
	MI map[int64]string `json:"mi"`
	MU map[uint8]bool   `json:"mu"`
	MS map[string]Inner `json:"ms"`
}

// New values of the types a row may name.
var types = map[string]func() interface{}{
	"Inner":            func() interface{} { return new(Inner) },
	"Outer":            func() interface{} { return new(Outer) },
	"Fold":             func() interface{} { return new(Fold) },
	"Omit":             func() interface{} { return new(Omit) },
	"Deep":             func() interface{} { return new(Deep) },
	"Keys":             func() interface{} { return new(Keys) },
	"[]Inner":          func() interface{} { return new([]Inner) },
	"[3]int64":         func() interface{} { return new([3]int64) },
	"int64":            func() interface{} { return new(int64) },
	"uint8":            func() interface{} { return new(uint8) },
	"float64":          func() interface{} { return new(float64) },
	"float32":          func() interface{} { return new(float32) },
	"string":           func() interface{} { return new(string) },
	"bool":             func() interface{} { return new(bool) },
	"[]string":         func() interface{} { return new([]string) },
	"bytes":            func() interface{} { return new([]byte) },
	"map[string]int64": func() interface{} { return new(map[string]int64) },
	"raw":              func() interface{} { return new(json.RawMessage) },
}

type row struct {
	ID   string          `json:"id"`
	Mode string          `json:"mode"` // "" (decode, encode), "marshal_string", "marshal_float"
	Type string          `json:"type"`
	In   json.RawMessage `json:"in"`
	Init json.RawMessage `json:"init"`
	Bits string          `json:"bits"`
	Size int             `json:"size"`
	// With an indent the encoding is MarshalIndent's.
	Prefix string  `json:"prefix"`
	Indent *string `json:"indent"`
}

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "oracle:", err)
		os.Exit(1)
	}
}

// text decodes a JSON string, or {"hex": "..."} for bytes that are not UTF-8.
func text(raw json.RawMessage) []byte {
	var s string
	if json.Unmarshal(raw, &s) == nil {
		return []byte(s)
	}
	var h struct{ Hex string }
	must(json.Unmarshal(raw, &h))
	b, err := hex.DecodeString(h.Hex)
	must(err)
	return b
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

func run(r row) (string, []byte) {
	switch r.Mode {
	case "marshal_string":
		out, err := json.Marshal(string(text(r.In)))
		return errText(err), out
	case "marshal_float":
		bits, err := strconv.ParseUint(r.Bits, 16, 64)
		must(err)
		var out []byte
		if r.Size == 32 {
			out, err = json.Marshal(math.Float32frombits(uint32(bits)))
		} else {
			out, err = json.Marshal(math.Float64frombits(bits))
		}
		return errText(err), out
	case "":
		mk, ok := types[r.Type]
		if !ok {
			must(errors.New("unknown type " + r.Type))
		}
		v := mk()
		if r.Init != nil {
			must(json.Unmarshal(text(r.Init), v))
		}
		err := json.Unmarshal(text(r.In), v)
		var out []byte
		var merr error
		if r.Indent != nil {
			out, merr = json.MarshalIndent(v, r.Prefix, *r.Indent)
		} else {
			out, merr = json.Marshal(v)
		}
		if merr != nil {
			out = []byte("MARSHAL ERROR: " + merr.Error())
		}
		return errText(err), out
	}
	must(errors.New("unknown mode " + r.Mode))
	return "", nil
}

func main() {
	if len(os.Args) != 3 {
		must(errors.New("usage: oracle <corpus.jsonl> <out.jsonl>"))
	}
	in, err := os.Open(os.Args[1])
	must(err)
	defer in.Close()
	var out bytes.Buffer
	sc := bufio.NewScanner(in)
	sc.Buffer(make([]byte, 1<<20), 1<<20)
	for sc.Scan() {
		line := bytes.TrimSpace(sc.Bytes())
		if len(line) == 0 || line[0] == '#' {
			continue
		}
		var r row
		must(json.Unmarshal(line, &r))
		e, o := run(r)
		res, _ := json.Marshal(map[string]string{"id": r.ID, "err": e, "out": hex.EncodeToString(o)})
		out.Write(res)
		out.WriteByte('\n')
	}
	must(sc.Err())
	must(os.WriteFile(os.Args[2], out.Bytes(), 0o644))
}
