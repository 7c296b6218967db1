// Oracle for the encoding tests: Go's own encoding/gob writes and checks the
// corpus that tests/gob/corpus.h holds on the C++ side, value for value.
//
//	oracle encode FILE       write the corpus as one stream
//	oracle verify FILE       read one stream and compare it with the corpus
//	oracle mapwrite FILE N   write a report file: one map[string]string of N entries
//	oracle mapread FILE      read a report file and print the map as JSON
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"os"
	"reflect"
	"strconv"
)

type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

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

type StopInfo struct{ RunID uint64 }

type RunInfo struct {
	RunID    uint64
	Instance uint32
}

type CBVRemove struct{ Volume string }

type Quarn2AgentListVolumeRequestT struct {
	AgentName    string
	MirlPair     bool
	ToCheckMedia bool
	MediaVolPath string
}

type AgtGlobalInfo struct {
	Version           int
	Fdn               string
	AllowDataInSecure string
}

type AgtSpecInfo struct {
	Version             int
	Fdn                 string
	Id                  string
	GatewayServers      []string
	DataServers         []string
	AgentsIsEnabled     string
	AgtPort             string
	RcAgtPort           string
	ScanPort            string
	Throttleenabled     string
	Throttleduration    int
	Throttlefilelimit   int
	IsOfflineModeActive string
	LogLvl              string
}

type AgtQuarnInfo struct {
	Agi AgtGlobalInfo
	Asi AgtSpecInfo
}

type Quarn2AgentTierOperationReqT struct {
	Primary      string
	Secondary    string
	Suffix       string
	ShadowVolume string
	IsDelete     bool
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

type MirlToQuarnMigrationRequestT struct {
	PrimaryVolume string
	ShadowVolume  string
	Epoch         string
	RunID         uint64
	TierID        uint32
	PolicyID      uint32
	Schedule      string
}

type VolumeStateReq struct {
	Volume string
	Online bool
}

type PoolStateReq struct {
	Resname string
	Online  bool
}

type ErrorT struct {
	ErrCode int32
	ErrStr  string
}

type AddChunkInputT struct {
	ChunkID   [16]byte
	OffsetInd uint64
	InErr     ErrorT
}

func u(first, last byte) (x [16]byte) {
	x[0], x[15] = first, last
	return
}

func corpus() []interface{} {
	return []interface{}{
		map[string]string{"a": "/x", "dir-2": "/vol/b c", "ünï": "/ö"},
		map[string]string{},
		RPCResp{},
		RPCResp{Err: true, HttpErrorCode: "ErrUplAgentIncorrectJobData", HttpErrorMessage: "Incorrect job data",
			HttpRespCode: 400, JsonBytes: []byte(`{"runId":5}`)},
		Vorn2AgentJob{},
		Vorn2AgentJob{RunID: ^uint64(0), Instance: 7, TierId: 4294967295, PrimaryVolume: "vol1",
			Policy: Vorn2AgentPolicy{"___MASTER_POLICY___", 65535, `[{"rule":1}]`}, PolicyType: 255,
			ShadowVolume: "shadow", Epoch: "epoch-9"},
		StopInfo{},
		StopInfo{5},
		RunInfo{},
		RunInfo{1 << 40, 3},
		CBVRemove{},
		CBVRemove{"cbv_vol"},
		Quarn2AgentListVolumeRequestT{},
		Quarn2AgentListVolumeRequestT{"srv1", true, true, "/media/vol/x"},
		AgtQuarnInfo{},
		AgtQuarnInfo{
			Agi: AgtGlobalInfo{1, "cn=srv,o=org", "no"},
			Asi: AgtSpecInfo{-2, "cn=srv,o=org", "agent-17", []string{"gw1:443", "gw2:443"}, []string{"ds1"},
				"yes", "65300", "65001", "65000", "true", 60, 1000, "No", "debug"},
		},
		Quarn2AgentTierOperationReqT{},
		Quarn2AgentTierOperationReqT{"prim", "sec", "_cbv", "shadow", true},
		FileStatusRequestT{},
		FileStatusRequestT{
			FileId:     "0f0e0d0c-0b0a-0908-0706-050403020100",
			FilePath:   []string{"/vol1/a/b.txt", ""},
			VolumeName: "vol1",
			Name:       "b.txt",
			Metadata: map[string]interface{}{
				"name":   "b.txt",
				"count":  42,
				"size":   1.5,
				"big":    int64(-9000000000000000000),
				"flag":   true,
				"off":    false,
				"nested": map[string]interface{}{"inner": "x", "n": -3},
				"list":   []interface{}{"a", 1, false},
			},
			ChunkInfos: []ChunkInfoArr{{"c1", 0, "h1"}, {"c2", -1, ""}, {"", 4096, "h3"}},
		},
		MirlToQuarnMigrationRequestT{},
		MirlToQuarnMigrationRequestT{"prim", "shadow", "e1", ^uint64(0), 4294967295, 12, "daily"},
		VolumeStateReq{"vol1", true},
		PoolStateReq{"res1", true},
		AddChunkInputT{},
		AddChunkInputT{u(0xde, 0xff), 99, ErrorT{0x10000005, "Invalid ChunkID"}},
		u(1, 0x80),
		[][16]byte{u(0, 0), u(0xff, 0xfe)},
		true,
		-12345,
		uint(7),
		3.25,
		"top",
		[]byte{1, 2, 3},
	}
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func main() {
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})
	if len(os.Args) < 3 {
		fail("usage: oracle encode|verify|mapwrite|mapread FILE [N]")
	}
	file := os.Args[2]
	switch os.Args[1] {
	case "encode":
		var buf bytes.Buffer
		enc := gob.NewEncoder(&buf)
		for i, v := range corpus() {
			if err := enc.Encode(v); err != nil {
				fail("value %d: %v", i, err)
			}
		}
		if err := os.WriteFile(file, buf.Bytes(), 0644); err != nil {
			fail("%v", err)
		}
	case "verify":
		data, err := os.ReadFile(file)
		if err != nil {
			fail("%v", err)
		}
		dec := gob.NewDecoder(bytes.NewReader(data))
		for i, want := range corpus() {
			got := reflect.New(reflect.TypeOf(want))
			if err := dec.Decode(got.Interface()); err != nil {
				fail("value %d (%T): %v", i, want, err)
			}
			if !reflect.DeepEqual(got.Elem().Interface(), want) {
				fail("value %d (%T) differs:\n got %#v\nwant %#v", i, want, got.Elem().Interface(), want)
			}
		}
		var extra interface{}
		if err := dec.Decode(&extra); err == nil {
			fail("more values than the corpus")
		}
		fmt.Println("ok", len(corpus()))
	case "mapwrite":
		n, _ := strconv.Atoi(os.Args[3])
		m := make(map[string]string, n)
		for i := 0; i < n; i++ {
			m[fmt.Sprintf("id-%d", i)] = fmt.Sprintf("/cbv/dir %d/ü", i)
		}
		var buf bytes.Buffer
		if err := gob.NewEncoder(&buf).Encode(m); err != nil {
			fail("%v", err)
		}
		if err := os.WriteFile(file, buf.Bytes(), 0644); err != nil {
			fail("%v", err)
		}
	case "mapread":
		data, err := os.ReadFile(file)
		if err != nil {
			fail("%v", err)
		}
		m := map[string]string{}
		if err := gob.NewDecoder(bytes.NewReader(data)).Decode(&m); err != nil {
			fail("%v", err)
		}
		out, _ := json.Marshal(m)
		fmt.Println(string(out))
	default:
		fail("unknown mode %s", os.Args[1])
	}
}
