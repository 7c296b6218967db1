// Oracle for the management-file XML reader: decodes each input record with
// Go's encoding/xml into the reply records the agent uses and prints what it
// got, so the C++ reader can be checked against it row for row.
//
// Input (file named by the first argument): records of the form
//
//	"<schema> <strict|lenient> <length>\n" followed by <length> bytes.
//
// Output, per record:
//
//	row <index>
//	err <hex of the error text, or "-">
//	field <path> <hex of the value>      (only when there is no error)
//	end
//
// Besides the reply records, the schema "tokens" lists the token stream,
// "escape" the escaped form of the input and "parseint" strconv.ParseInt.
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"encoding/xml"
	"fmt"
	"io"
	"os"
	"reflect"
	"strconv"
	"strings"
)

type trelmReplyT struct {
	XMLName xml.Name `xml:"trelmReply"`
	Data    string   `xml:",innerxml"`
}

type haldoReplyT struct {
	XMLName xml.Name `xml:"haldoReply"`
	Data    string   `xml:",innerxml"`
}

type volumeReplyT struct {
	XMLName xml.Name `xml:"volume"`
	Data    string   `xml:",innerxml"`
}

type trelmEFLReplyT struct {
	XMLName xml.Name `xml:"fileEventList"`
	Data    string   `xml:",innerxml"`
}

type resultT struct {
	Value       string `xml:"value,attr"`
	Description string `xml:"description"`
}

type volumeBasicInfoT struct {
	VolumeName  string `xml:"volumeName"`
	MountPoint  string `xml:"mountPoint"`
	Device      string `xml:"device"`
	PoolName    string `xml:"poolName"`
	VolumeState string `xml:"volumeState"`
	Data        string `xml:",innerxml"`
}

type present struct{}

type attributesT struct {
	Value           string   `xml:"value,attr"`
	VolumeEncrypted *present `xml:"volumeEncrypted"`
	Readonly        *present `xml:"readonly"`
	Salvage         *present `xml:"salvage"`
	Compression     *present `xml:"compression"`
	DirectoryQuota  *present `xml:"directoryQuota"`
	UserQuota       *present `xml:"userQuota"`
	FlushFiles      *present `xml:"flushFiles"`
	Mfl             *present `xml:"mfl"`
	Snapshot        *present `xml:"snapshot"`
	Backup          *present `xml:"backup"`
	Shredding       *present `xml:"shredding"`
	UserTransaction *present `xml:"userTransaction"`
	Migration       *present `xml:"migration"`
	VolumeADEnabled *present `xml:"volumeADEnabled"`
	Data            string   `xml:",innerxml"`
}

type attributeInfoT struct {
	SupportedAttributes attributesT `xml:"supportedAttributes"`
	EnabledAttributes   attributesT `xml:"enabledAttributes"`
}

type getVolumeInfoReplyT struct {
	XMLName       xml.Name         `xml:"getVolumeInfo"`
	BasicInfo     volumeBasicInfoT `xml:"basicInfo"`
	AttributeInfo attributeInfoT   `xml:"attributeInfo"`
	Result        resultT          `xml:"result"`
}

type modifyVolumeInfoReplyT struct {
	XMLName xml.Name `xml:"modifyVolumeInfo"`
	Result  resultT  `xml:"result"`
}

type XMLDataNoEncodeT struct {
	Value string `xml:",innerxml"`
}

type scriptT struct {
	Script *XMLDataNoEncodeT `xml:"script"`
}

type getResourceInfoReplyT struct {
	UnloadScript  scriptT `xml:"clusterConfig>getResourceInfo>scriptInfo>unloadScript"`
	LoadScript    scriptT `xml:"clusterConfig>getResourceInfo>scriptInfo>loadScript"`
	MonitorScript scriptT `xml:"clusterConfig>getResourceInfo>scriptInfo>monitorScript"`
}

type setResourceInfoReplyT struct {
	XMLName xml.Name `xml:"haldoReply"`
	Result  resultT  `xml:"clusterConfig>setResourceInfo>result"`
}

type eflResultT struct {
	Value       int    `xml:"value,attr"`
	Description string `xml:"description"`
}

type valueT struct {
	Value string `xml:"value,attr"`
}

type startEventEpochT struct {
	XMLName  xml.Name   `xml:"startEventEpoch"`
	NewEpoch valueT     `xml:"newEpoch"`
	Result   eflResultT `xml:"result"`
}

type getInactiveEpochIntervalT struct {
	XMLName  xml.Name   `xml:"getInactiveEpochInterval"`
	Interval valueT     `xml:"interval"`
	Result   eflResultT `xml:"result"`
}

type listEpochsT struct {
	XMLName      xml.Name   `xml:"listEpochs"`
	ActiveEpochs []valueT   `xml:"activeEpochs>epoch"`
	UsedEpochs   []valueT   `xml:"usedEpochs>epoch"`
	Result       eflResultT `xml:"result"`
}

func newRecord(schema string) any {
	switch schema {
	case "trelmReply":
		return &trelmReplyT{}
	case "haldoReply":
		return &haldoReplyT{}
	case "volume":
		return &volumeReplyT{}
	case "fileEventList":
		return &trelmEFLReplyT{}
	case "getVolumeInfo":
		return &getVolumeInfoReplyT{}
	case "modifyVolumeInfo":
		return &modifyVolumeInfoReplyT{}
	case "getResourceInfo":
		return &getResourceInfoReplyT{}
	case "setResourceInfo":
		return &setResourceInfoReplyT{}
	case "startEventEpoch":
		return &startEventEpochT{}
	case "getInactiveEpochInterval":
		return &getInactiveEpochIntervalT{}
	case "listEpochs":
		return &listEpochsT{}
	}
	return nil
}

type out struct{ w *bufio.Writer }

func (o out) field(path, value string) {
	fmt.Fprintf(o.w, "field %s %s\n", path, hex.EncodeToString([]byte(value)))
}

// flatten prints every field of a record, depth first, in declaration order.
func (o out) flatten(path string, v reflect.Value) {
	switch v.Kind() {
	case reflect.Pointer:
		if v.IsNil() {
			o.field(path, "nil")
			return
		}
		if v.Elem().Kind() == reflect.Struct && v.Elem().NumField() == 0 {
			o.field(path, "set")
			return
		}
		o.field(path, "set")
		o.flatten(path, v.Elem())
	case reflect.Struct:
		t := v.Type()
		for i := 0; i < t.NumField(); i++ {
			f := t.Field(i)
			if f.Name == "XMLName" {
				continue
			}
			p := f.Name
			if path != "" {
				p = path + "." + f.Name
			}
			o.flatten(p, v.Field(i))
		}
	case reflect.Slice:
		o.field(path+".len", strconv.Itoa(v.Len()))
		for i := 0; i < v.Len(); i++ {
			o.flatten(fmt.Sprintf("%s[%d]", path, i), v.Index(i))
		}
	case reflect.String:
		o.field(path, v.String())
	case reflect.Int, reflect.Int64:
		o.field(path, strconv.FormatInt(v.Int(), 10))
	default:
		panic("unsupported kind " + v.Kind().String())
	}
}

func describe(t xml.Token) string {
	switch t := t.(type) {
	case xml.StartElement:
		var b strings.Builder
		fmt.Fprintf(&b, "S %s|%s", t.Name.Space, t.Name.Local)
		for _, a := range t.Attr {
			fmt.Fprintf(&b, " %s|%s=%s", a.Name.Space, a.Name.Local, a.Value)
		}
		return b.String()
	case xml.EndElement:
		return "E " + t.Name.Space + "|" + t.Name.Local
	case xml.CharData:
		return "C " + string(t)
	case xml.Comment:
		return "M " + string(t)
	case xml.ProcInst:
		return "P " + t.Target + " " + string(t.Inst)
	case xml.Directive:
		return "D " + string(t)
	}
	return "?"
}

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	r := bufio.NewReader(f)
	o := out{bufio.NewWriter(os.Stdout)}
	defer o.w.Flush()
	for i := 0; ; i++ {
		header, err := r.ReadString('\n')
		if err == io.EOF {
			return
		}
		var schema, mode string
		var n int
		if _, err := fmt.Sscanf(header, "%s %s %d", &schema, &mode, &n); err != nil {
			fmt.Fprintln(os.Stderr, "bad header", header)
			os.Exit(2)
		}
		data := make([]byte, n)
		if _, err := io.ReadFull(r, data); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		fmt.Fprintf(o.w, "row %d\n", i)
		d := xml.NewDecoder(strings.NewReader(string(data)))
		d.Strict = mode == "strict"
		if schema == "escape" {
			var b bytes.Buffer
			xml.EscapeText(&b, data)
			o.field("out", b.String())
			fmt.Fprintln(o.w, "err -")
			fmt.Fprintln(o.w, "end")
			continue
		}
		if schema == "parseint" {
			if v, err := strconv.ParseInt(string(data), 10, 64); err != nil {
				o.field("out", err.Error())
			} else {
				o.field("out", strconv.FormatInt(v, 10))
			}
			fmt.Fprintln(o.w, "err -")
			fmt.Fprintln(o.w, "end")
			continue
		}
		if schema == "tokens" {
			for j := 0; ; j++ {
				t, err := d.Token()
				if err != nil {
					if err == io.EOF {
						o.field("err", "EOF")
					} else {
						o.field("err", err.Error())
					}
					break
				}
				o.field(fmt.Sprintf("tok%d", j), describe(t))
			}
			fmt.Fprintln(o.w, "err -")
			fmt.Fprintln(o.w, "end")
			continue
		}
		rec := newRecord(schema)
		if rec == nil {
			fmt.Fprintln(os.Stderr, "unknown schema", schema)
			os.Exit(2)
		}
		if err := d.Decode(rec); err != nil {
			fmt.Fprintf(o.w, "err %s\n", hex.EncodeToString([]byte(err.Error())))
		} else {
			fmt.Fprintln(o.w, "err -")
			o.flatten("", reflect.ValueOf(rec).Elem())
		}
		fmt.Fprintln(o.w, "end")
	}
}
