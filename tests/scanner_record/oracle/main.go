// Oracle of the scanner's records: Go's encoding/json of the per-file record
// and of the volume status and summary records, and the file category of a
// name by Go's regexp, for the values the C++ test hands it.
//
//	oracle INPUT
//
// INPUT holds one JSON object per line; texts of file records are given in
// hexadecimal (they may hold any byte). For each line the oracle prints the
// category of "fileName" (file records only, else "-"), a tab and the JSON
// encoding Go gives the record.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"regexp"
	"strings"
)

type VolType uint8

func (v VolType) String() string {
	switch v {
	case 1:
		return "Primary"
	case 2:
		return "Mirl Shadow"
	case 3:
		return "Mirl Secondary"
	case 4:
		return "Quarn Secondary"
	}
	return "Unknown"
}

func (v VolType) MarshalJSON() ([]byte, error) { return json.Marshal(v.String()) }

// The owner identifier stands here for its text: a marker byte, then the text.
type ZYVID []byte

func (z ZYVID) MarshalJSON() ([]byte, error) { return json.Marshal(string(z[1:])) }

type FileJSON struct {
	EFLID         [3]int64 `json:"efl_id"`
	FileID        string   `json:"fileid,omitempty"`
	ParentID      string   `json:"parentid,omitempty"`
	OldParentID   string   `json:"old_parentid,omitempty"`
	VolumeID      string   `json:"volid,omitempty"`
	VolType       VolType  `json:"voltype,omitempty"`
	RunID         uint32   `json:"runid,omitempty"`
	LastFullRunID uint32   `json:"lastfullrunid,omitempty"`
	ScannerRunID  uint32   `json:"scannerrunid,omitempty"`
	Name          string   `json:"fileName"`
	OldName       string   `json:"old_name,omitempty"`
	IsDir         bool     `json:"isDir"`
	DeviceID      uint64   `json:"dev,omitempty"`
	Inode         uint64   `json:"inode"`
	NumLink       uint64   `json:"num_link,omitempty"`
	Mode          uint32   `json:"filemode,omitempty"`
	UID           ZYVID    `json:"uid,omitempty"`
	UserName      string   `json:"user_name,omitempty"`
	GID           uint32   `json:"gid,omitempty"`
	RDeviceID     uint64   `json:"rdev,omitempty"`
	Size          int64    `json:"size"`
	BlockSize     int64    `json:"blksize,omitempty"`
	Blocks        int64    `json:"blocks,omitempty"`
	Type          string   `json:"fileType"`
	AccessTime    int64    `json:"accessTime"`
	ModifiedTime  int64    `json:"modifiedTime"`
	CTime         int64    `json:"ctime,omitempty"`
	Action        string   `json:"action,omitempty"`
}

type ScannerStatus struct {
	AgentName       string `json:"agentName"`
	VolumeID        string `json:"volumeID"`
	VolumeName      string `json:"volumeName"`
	LastScannedTime int64  `json:"lastScannedTime"`
	RunID           uint32 `json:"runid,omitempty"`
	ScannerRunID    uint32 `json:"scannerrunid,omitempty"`
	StartTime       int64  `json:"startTime"`
	EndTime         int64  `json:"endTime"`
	Status          string `json:"status"`
	Description     string `json:"description"`
}

type VolumeSummaryJson struct {
	ServerName      string `json:"serverName"`
	VolumeID        string `json:"volumeID"`
	FileID          string `xml:"FileID"`
	VolumeName      string `json:"volumeName"`
	PoolName        string `json:"poolName"`
	Files           uint64 `json:"files"`
	Size            uint64 `json:"size"`
	FreeSize        uint64 `json:"notInUseSize"`
	UsedSize        uint64 `json:"usedSize"`
	LastScannedTime int64  `json:"lastScannedTime"`
	ScannerRunID    uint32 `json:"scannerrunid,omitempty"`
	IsIncr          bool   `json:"is_incremental,omitempty"`
}

// The description of a file record: numbers as they are, texts in hex.
type fileDesc struct {
	EFLID         [3]int64 `json:"efl_id"`
	FileID        string   `json:"fileid"`
	ParentID      string   `json:"parentid"`
	OldParentID   string   `json:"old_parentid"`
	VolumeID      string   `json:"volid"`
	VolType       uint8    `json:"voltype"`
	RunID         uint32   `json:"runid"`
	LastFullRunID uint32   `json:"lastfullrunid"`
	ScannerRunID  uint32   `json:"scannerrunid"`
	Name          string   `json:"fileName"`
	OldName       string   `json:"old_name"`
	IsDir         bool     `json:"isDir"`
	DeviceID      uint64   `json:"dev"`
	Inode         uint64   `json:"inode"`
	NumLink       uint64   `json:"num_link"`
	Mode          uint32   `json:"filemode"`
	UIDSet        bool     `json:"uid_set"`
	UIDText       string   `json:"uid_text"`
	UserName      string   `json:"user_name"`
	GID           uint32   `json:"gid"`
	RDeviceID     uint64   `json:"rdev"`
	Size          int64    `json:"size"`
	BlockSize     int64    `json:"blksize"`
	Blocks        int64    `json:"blocks"`
	Type          string   `json:"fileType"`
	AccessTime    int64    `json:"accessTime"`
	ModifiedTime  int64    `json:"modifiedTime"`
	CTime         int64    `json:"ctime"`
	Action        string   `json:"action"`
}

type line struct {
	Kind    string             `json:"kind"` // "file" (default), "status", "summary"
	File    *fileDesc          `json:"file"`
	Status  *ScannerStatus     `json:"status"`
	Summary *VolumeSummaryJson `json:"summary"`
}

var categories = []struct {
	name     string
	patterns []string
}{
	{"document", []string{".pdf", ".odt", ".odp", ".ods", ".txt", ".rtf", ".docx", ".doc", ".dotx", ".xls", ".xslx", ".ppt", ".pptx", ".epub", ".csv", ".xps", ".xml", ".pages", ".numbers", ".key"}},
	{"image", []string{".jpeg", ".jpg", ".jfif", ".gif", ".png", ".bmp", ".exif", ".svg", ".webp", ".ai", ".eps", ".tif", ".psd", ".xcf", ".ai", ".cdr", ".raw", ".cr2", ".nef", ".orf", ".sr2", ".tif", ".data", ".cap", ".nef", ".ari", ".bay", ".dcr", ".dcs", ".rw1", ".rw2"}},
	{"audio", []string{".pcm", ".wav", ".aiff", ".mp3", ".aac", ".ogg", ".wma", ".flac", ".alac"}},
	{"video", []string{".flv", ".vob", ".avi", ".wmv", ".mov", ".qt", ".mp4", ".m4p", ".m4v", ".mpg", ".mpeg", ".m2v", ".mp2", ".mv4", ".svi", ".3gp", ".3g2", ".amv", ".webm", ".mkv"}},
}

// The category with the categories tried in the table's order.
func fileType(name string) string {
	lower := strings.ToLower(name)
	for _, c := range categories {
		for _, p := range c.patterns {
			if ok, err := regexp.MatchString(p, lower); err == nil && ok {
				return c.name
			}
		}
	}
	return "others"
}

func unhex(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		fmt.Fprintln(os.Stderr, "bad hex:", err)
		os.Exit(2)
	}
	return string(b)
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: oracle INPUT")
		os.Exit(2)
	}
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	defer f.Close()
	in := bufio.NewScanner(f)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		var l line
		if err := json.Unmarshal(in.Bytes(), &l); err != nil {
			fmt.Fprintln(os.Stderr, "bad line:", err)
			os.Exit(2)
		}
		var v interface{}
		category := "-"
		switch l.Kind {
		case "status":
			v = l.Status
		case "summary":
			v = l.Summary
		default:
			d := l.File
			r := FileJSON{EFLID: d.EFLID, FileID: unhex(d.FileID), ParentID: unhex(d.ParentID),
				OldParentID: unhex(d.OldParentID), VolumeID: unhex(d.VolumeID), VolType: VolType(d.VolType),
				RunID: d.RunID, LastFullRunID: d.LastFullRunID, ScannerRunID: d.ScannerRunID,
				Name: unhex(d.Name), OldName: unhex(d.OldName), IsDir: d.IsDir, DeviceID: d.DeviceID,
				Inode: d.Inode, NumLink: d.NumLink, Mode: d.Mode, UserName: unhex(d.UserName), GID: d.GID,
				RDeviceID: d.RDeviceID, Size: d.Size, BlockSize: d.BlockSize, Blocks: d.Blocks,
				Type: unhex(d.Type), AccessTime: d.AccessTime, ModifiedTime: d.ModifiedTime, CTime: d.CTime,
				Action: unhex(d.Action)}
			if d.UIDSet {
				r.UID = ZYVID("x" + unhex(d.UIDText))
			}
			v = r
			category = fileType(r.Name)
		}
		b, err := json.Marshal(v)
		if err != nil {
			fmt.Fprintln(os.Stderr, "marshal:", err)
			os.Exit(2)
		}
		fmt.Fprintf(out, "%s\t%s\n", category, b)
	}
	if err := in.Err(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
}
