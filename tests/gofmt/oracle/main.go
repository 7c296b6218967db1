// Reference printer for the formatting tests: reads the corpus (JSON lines),
// builds each row's operands as Go values and writes what Go's fmt, strconv
// and time packages print for them, one JSON line per row, the output in hex.
//
//	oracle corpus <corpus.jsonl> <out.jsonl>
//	oracle isprint <out.txt>     the closed rune ranges for which strconv.IsPrint holds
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
	"reflect"
	"strconv"
	"time"
	"unsafe"
)

type row struct {
	ID   string            `json:"id"`
	Mode string            `json:"mode"` // "" (Sprintf), "sprint", "list", "duration", "quote", "float"
	F    json.RawMessage   `json:"f"`
	Args []json.RawMessage `json:"args"`
	NS   int64             `json:"ns"`
	S    json.RawMessage   `json:"s"`
	Bits string            `json:"bits"`
	Fmt  string            `json:"fmt"`
	Prec int               `json:"prec"`
	Size int               `json:"size"`
}

var (
	errorType = reflect.TypeOf((*error)(nil)).Elem()
	anyType   = reflect.TypeOf((*interface{})(nil)).Elem()
	baseTypes = map[string]reflect.Type{
		"int": reflect.TypeOf(int(0)), "int8": reflect.TypeOf(int8(0)), "int16": reflect.TypeOf(int16(0)),
		"int32": reflect.TypeOf(int32(0)), "int64": reflect.TypeOf(int64(0)),
		"uint": reflect.TypeOf(uint(0)), "uint8": reflect.TypeOf(uint8(0)), "uint16": reflect.TypeOf(uint16(0)),
		"uint32": reflect.TypeOf(uint32(0)), "uint64": reflect.TypeOf(uint64(0)),
		"float32": reflect.TypeOf(float32(0)), "float64": reflect.TypeOf(float64(0)),
		"string": reflect.TypeOf(""), "bool": reflect.TypeOf(false), "bytes": reflect.TypeOf([]byte(nil)),
		"error": errorType, "any": anyType, "duration": reflect.TypeOf(time.Duration(0)),
		"ptr": reflect.TypeOf(unsafe.Pointer(nil)),
	}
)

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "oracle:", err)
		os.Exit(1)
	}
}

// text decodes a JSON string, or {"hex": "..."} for bytes that are not UTF-8.
func text(raw json.RawMessage) string {
	var s string
	if json.Unmarshal(raw, &s) == nil {
		return s
	}
	var h struct{ Hex string }
	must(json.Unmarshal(raw, &h))
	b, err := hex.DecodeString(h.Hex)
	must(err)
	return string(b)
}

// typeOf turns a type descriptor into a Go type: a base name, {"list": T},
// {"map": [K, V]} or {"rec": [[name, T], ...]}.
func typeOf(raw json.RawMessage) reflect.Type {
	var name string
	if json.Unmarshal(raw, &name) == nil {
		t, ok := baseTypes[name]
		if !ok {
			must(fmt.Errorf("unknown type %q", name))
		}
		return t
	}
	var d struct {
		List json.RawMessage
		Map  []json.RawMessage
		Rec  [][]json.RawMessage
	}
	must(json.Unmarshal(raw, &d))
	switch {
	case d.List != nil:
		return reflect.SliceOf(typeOf(d.List))
	case d.Map != nil:
		return reflect.MapOf(typeOf(d.Map[0]), typeOf(d.Map[1]))
	default:
		fields := []reflect.StructField{}
		for _, f := range d.Rec {
			fields = append(fields, reflect.StructField{Name: text(f[0]), Type: typeOf(f[1])})
		}
		return reflect.StructOf(fields)
	}
}

// typed builds {"t": T, "v": raw}; "nil" (or a bare null) is the nil interface.
func typed(raw json.RawMessage) reflect.Value {
	if string(raw) == "null" {
		return reflect.Value{}
	}
	var tv struct {
		T json.RawMessage
		V json.RawMessage
	}
	must(json.Unmarshal(raw, &tv))
	if string(tv.T) == `"nil"` {
		return reflect.Value{}
	}
	return build(typeOf(tv.T), tv.V)
}

func build(t reflect.Type, raw json.RawMessage) reflect.Value {
	v := reflect.New(t).Elem()
	null := string(raw) == "null" || len(raw) == 0
	switch {
	case t == anyType:
		if e := typed(raw); e.IsValid() {
			v.Set(e)
		}
	case t == errorType:
		if !null {
			v.Set(reflect.ValueOf(errors.New(text(raw))))
		}
	case t.Kind() == reflect.UnsafePointer:
		var n uint64
		must(json.Unmarshal(raw, &n))
		v.SetPointer(unsafe.Pointer(uintptr(n)))
	case t.Kind() == reflect.String:
		v.SetString(text(raw))
	case t.Kind() == reflect.Slice && t.Elem().Kind() == reflect.Uint8 && raw[0] != '[':
		if !null {
			v.SetBytes([]byte(text(raw)))
		}
	case t.Kind() == reflect.Bool:
		var b bool
		must(json.Unmarshal(raw, &b))
		v.SetBool(b)
	case t.Kind() >= reflect.Int && t.Kind() <= reflect.Int64:
		var n int64
		must(json.Unmarshal(raw, &n))
		v.SetInt(n)
	case t.Kind() >= reflect.Uint && t.Kind() <= reflect.Uint64:
		var n uint64
		must(json.Unmarshal(raw, &n))
		v.SetUint(n)
	case t.Kind() == reflect.Float32 || t.Kind() == reflect.Float64:
		v.SetFloat(float(raw))
	case t.Kind() == reflect.Slice:
		if !null {
			var elems []json.RawMessage
			must(json.Unmarshal(raw, &elems))
			s := reflect.MakeSlice(t, 0, len(elems))
			for _, e := range elems {
				s = reflect.Append(s, build(t.Elem(), e))
			}
			v.Set(s)
		}
	case t.Kind() == reflect.Map:
		if !null {
			var pairs [][2]json.RawMessage
			must(json.Unmarshal(raw, &pairs))
			m := reflect.MakeMap(t)
			for _, p := range pairs {
				m.SetMapIndex(build(t.Key(), p[0]), build(t.Elem(), p[1]))
			}
			v.Set(m)
		}
	case t.Kind() == reflect.Struct:
		var fields []json.RawMessage
		must(json.Unmarshal(raw, &fields))
		for i, f := range fields {
			v.Field(i).Set(build(t.Field(i).Type, f))
		}
	default:
		must(fmt.Errorf("cannot build %v", t))
	}
	return v
}

// float reads a number or one of "NaN", "+Inf", "-Inf", "-0".
func float(raw json.RawMessage) float64 {
	var s string
	if json.Unmarshal(raw, &s) == nil {
		switch s {
		case "NaN":
			return math.NaN()
		case "+Inf":
			return math.Inf(1)
		case "-Inf":
			return math.Inf(-1)
		case "-0":
			return math.Copysign(0, -1)
		}
		must(fmt.Errorf("bad float %q", s))
	}
	var f float64
	must(json.Unmarshal(raw, &f))
	return f
}

func operands(r row) []interface{} {
	args := []interface{}{}
	for _, a := range r.Args {
		v := typed(a)
		if v.IsValid() {
			args = append(args, v.Interface())
		} else {
			args = append(args, nil)
		}
	}
	return args
}

func run(r row) string {
	switch r.Mode {
	case "":
		return fmt.Sprintf(text(r.F), operands(r)...)
	case "sprint":
		return fmt.Sprint(operands(r)...)
	case "list":
		return fmt.Sprintf("%v", operands(r))
	case "duration":
		return time.Duration(r.NS).String()
	case "quote":
		return strconv.Quote(text(r.S))
	case "float":
		bits, err := strconv.ParseUint(r.Bits, 16, 64)
		must(err)
		f := math.Float64frombits(bits)
		if r.Size == 32 {
			f = float64(math.Float32frombits(uint32(bits)))
		}
		return strconv.FormatFloat(f, r.Fmt[0], r.Prec, r.Size)
	}
	must(fmt.Errorf("row %s: unknown mode %q", r.ID, r.Mode))
	return ""
}

func main() {
	if len(os.Args) == 3 && os.Args[1] == "isprint" {
		var out bytes.Buffer
		start := -1
		for r := rune(0); r <= 0x110000; r++ {
			p := r <= 0x10FFFF && strconv.IsPrint(r)
			if p && start < 0 {
				start = int(r)
			}
			if !p && start >= 0 {
				fmt.Fprintf(&out, "%x %x\n", start, int(r)-1)
				start = -1
			}
		}
		must(os.WriteFile(os.Args[2], out.Bytes(), 0o644))
		return
	}
	if len(os.Args) != 4 || os.Args[1] != "corpus" {
		must(errors.New("usage: oracle corpus <in> <out> | oracle isprint <out>"))
	}
	in, err := os.Open(os.Args[2])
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
		res, _ := json.Marshal(map[string]string{"id": r.ID, "out": hex.EncodeToString([]byte(run(r)))})
		out.Write(res)
		out.WriteByte('\n')
	}
	must(sc.Err())
	must(os.WriteFile(os.Args[3], out.Bytes(), 0o644))
}
