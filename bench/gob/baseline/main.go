// Baseline for bench/gob: Go's encoding/gob on the same workloads as
// gob_bench.cc, built from the same data. Prints one line per workload:
// "NAME WALL_NS_PER_OP CPU_NS_PER_OP" (an op is a record, a whole map or a
// whole byte string; CPU time is the process's, garbage collection included).
package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"os"
	"syscall"
	"time"
)

type Vorn2AgentPolicy struct {
	Name      string
	Version   uint16
	RuleGroup string
}

type Vorn2AgentJob struct {
	RunID         uint64
	Instance      uint32
	TierId        uint32
	PrimaryVolume string
	Policy        Vorn2AgentPolicy
	PolicyType    uint8
	ShadowVolume  string
	Epoch         string
}

type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

type ChunkInfoArr struct {
	ChunkID string
	Offset  int
	Hash    string
}

type FileStatusRequestT struct {
	FileId     string
	FilePath   []string
	VolumeName string
	Name       string
	Metadata   map[string]interface{}
	ChunkInfos []ChunkInfoArr
}

const recordsPerStream = 1000

func job() Vorn2AgentJob {
	return Vorn2AgentJob{RunID: 1234567890123, Instance: 7, TierId: 42, PrimaryVolume: "vol_primary_01",
		Policy: Vorn2AgentPolicy{"policy-migrate-old-files", 3, `[{"type":"age","days":30},{"op":"and"}]`}}
}

func reply() RPCResp {
	return RPCResp{HttpRespCode: 200, JsonBytes: []byte(
		`{"volumes":[{"volname":"vol1","tierExists":true,"shadowvolume":""},{"volname":"vol2","tierExists":false,"shadowvolume":""}]}`)}
}

func fileStatus() FileStatusRequestT {
	r := FileStatusRequestT{FileId: "0f0e0d0c-0b0a-0908-0706-050403020100", FilePath: []string{"/vol1/dir/file.txt"},
		VolumeName: "vol1", Name: "file.txt",
		Metadata: map[string]interface{}{"size": 4096, "owner": "user1", "archived": true}}
	for i := 0; i < 4; i++ {
		r.ChunkInfos = append(r.ChunkInfos, ChunkInfoArr{fmt.Sprintf("%08d-1111-2222-3333-444455556666", i), i,
			"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})
	}
	return r
}

func reportMap() map[string]string {
	m := make(map[string]string, 1000000)
	for i := 0; i < 1000000; i++ {
		m[fmt.Sprintf("%08d-0000-0000-0000-%012d", i, i)] = fmt.Sprintf("/cbv_vol/projects/team%d/dir%d", i%100, i)
	}
	return m
}

func blob() []byte {
	b := make([]byte, 4<<20)
	for i := range b {
		b[i] = byte(i * 31)
	}
	return b
}

func stream(v interface{}, n int) []byte {
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	for i := 0; i < n; i++ {
		if err := enc.Encode(v); err != nil {
			panic(err)
		}
	}
	return buf.Bytes()
}

func cpuNow() time.Duration {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return time.Duration(ru.Utime.Nano() + ru.Stime.Nano())
}

// measure runs fn (which does perOp ops) once to warm up, then for at least
// a second, and prints the wall and CPU time per op.
func measure(name string, perOp int, fn func()) {
	fn()
	n := 0
	wall0, cpu0 := time.Now(), cpuNow()
	for time.Since(wall0) < time.Second || n < 3 {
		fn()
		n++
	}
	wall, cpu := time.Since(wall0), cpuNow()-cpu0
	ops := float64(n * perOp)
	fmt.Printf("%s %.1f %.1f\n", name, float64(wall.Nanoseconds())/ops, float64(cpu.Nanoseconds())/ops)
}

func must(err error) {
	if err != nil {
		panic(err)
	}
}

func records(name string, v interface{}, fresh func() interface{}) {
	var buf bytes.Buffer
	measure(name+"/encode", recordsPerStream, func() {
		buf.Reset()
		enc := gob.NewEncoder(&buf)
		for j := 0; j < recordsPerStream; j++ {
			must(enc.Encode(v))
		}
	})
	data := stream(v, recordsPerStream)
	measure(name+"/decode", recordsPerStream, func() {
		dec := gob.NewDecoder(bytes.NewReader(data))
		for j := 0; j < recordsPerStream; j++ {
			must(dec.Decode(fresh()))
		}
	})
}

func main() {
	only := ""
	if len(os.Args) > 1 {
		only = os.Args[1]
	}
	if only == "" || only == "records" {
		records("job", job(), func() interface{} { return new(Vorn2AgentJob) })
		records("reply", reply(), func() interface{} { return new(RPCResp) })
		records("filestatus", fileStatus(), func() interface{} { return new(FileStatusRequestT) })
	}
	if only == "" || only == "map" {
		m := reportMap()
		var buf bytes.Buffer
		measure("map1M/encode", 1, func() {
			buf.Reset()
			must(gob.NewEncoder(&buf).Encode(m))
		})
		data := stream(m, 1)
		measure("map1M/decode", 1, func() {
			out := map[string]string{}
			must(gob.NewDecoder(bytes.NewReader(data)).Decode(&out))
		})
	}
	if only == "" || only == "bytes" {
		// Streams of 8, read into one target.
		const perStream = 8
		bl := blob()
		var buf bytes.Buffer
		measure("bytes4M/encode", perStream, func() {
			buf.Reset()
			enc := gob.NewEncoder(&buf)
			for i := 0; i < perStream; i++ {
				must(enc.Encode(bl))
			}
		})
		data := stream(bl, perStream)
		var out []byte
		measure("bytes4M/decode", perStream, func() {
			dec := gob.NewDecoder(bytes.NewReader(data))
			for i := 0; i < perStream; i++ {
				must(dec.Decode(&out))
			}
		})
	}
}
